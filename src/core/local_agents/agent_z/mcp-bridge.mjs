// Quorvelle Agent Z tool bridge: an MCP server on standard input and output. It reaches the
// desktop program only through files: inbox events and rpc request/response pairs.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const [inboxDir, rpcDir] = process.argv.slice(2);
if (!inboxDir || !rpcDir) {
  process.stderr.write('usage: node mcp-bridge.mjs <inbox-dir> <rpc-dir>\n');
  process.exit(1);
}

const TOOLS = [
  {
    name: 'send_to_creation_board',
    description:
      '把一段文本送回 Quorvelle 桌面端的创作板（组稿对话框），追加到编辑器当前内容之后。' +
      '当用户要求『输出到 Quorvelle / 送到创作板 / 放进对话框』时调用；生图诉求请给可直接使用的最终 prompt。',
    inputSchema: {
      type: 'object',
      properties: { text: { type: 'string', description: '要送回的完整文本（可多行）' } },
      required: ['text'],
    },
  },
  {
    name: 'dreamina_generate',
    description:
      '用即梦（Dreamina，火山引擎云端 API）生成图片并自动存入 Quorvelle 素材库（瀑布流可见）。' +
      '涉及生图时优先用本工具，不要自己去调 dreamina CLI。需要 Quorvelle 桌面端运行中。',
    inputSchema: {
      type: 'object',
      properties: {
        prompt: { type: 'string', description: '完整生图提示词' },
        images: {
          type: 'array',
          items: { type: 'string' },
          description: '参考图绝对路径（可选，最多 10 张）',
        },
        ratio: { type: 'string', description: '画面比例，如 16:9 / 1:1（可选，默认自动）' },
      },
      required: ['prompt'],
    },
  },
  {
    name: 'understand_asset',
    description:
      '对 Quorvelle 素材库中的一张图执行反推（图像理解，经 Quorvelle Cloud 方舟链路）。' +
      '可用自定义反推指令聚焦画面某部分；结果无论是否结构化，都会以 agentz-<时间> 新维度追加到该图已有维度数据之后（不覆盖现有维度）。' +
      '需要 Quorvelle 桌面端运行中且已登录 Quorvelle 账号。',
    inputSchema: {
      type: 'object',
      properties: {
        image_path: { type: 'string', description: '素材库内图片的绝对路径（store_path）' },
        prompt: {
          type: 'string',
          description:
            '自定义反推指令（可选，≤4000 字符）。例：『着重描述画面右侧人物的动作与穿着，忽略背景』；不传则用应用默认指令',
        },
      },
      required: ['image_path'],
    },
  },
];

const LIMITS = { dreamina_generate: 660000, understand_asset: 330000 };

function newId() {
  const rand = Math.floor(Math.random() * 0x1000000).toString(16);
  return `${Date.now()}-${rand}`;
}

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function rpcCall(tool, args, limitMs) {
  const id = newId();
  fs.mkdirSync(rpcDir, { recursive: true });
  fs.writeFileSync(path.join(rpcDir, `${id}.req.json`), JSON.stringify({ id, tool, args }));
  const respFile = path.join(rpcDir, `${id}.resp.json`);
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    await sleep(300);
    let raw;
    try {
      raw = fs.readFileSync(respFile, 'utf8');
    } catch {
      continue;
    }
    try {
      fs.unlinkSync(respFile);
    } catch {}
    const resp = JSON.parse(raw);
    if (resp === null) throw new Error('响应解析失败');
    if (typeof resp === 'object' && resp.ok === true) return resp.result;
    const error = typeof resp === 'object' ? resp.error : undefined;
    throw new Error(typeof error === 'string' && error !== '' ? error : 'Quorvelle 返回失败');
  }
  throw new Error(`等待 Quorvelle 响应超时（桌面端未运行？工具 ${tool}）`);
}

async function callTool(name, args) {
  if (name === 'send_to_creation_board') {
    const text = args && args.text;
    if (typeof text !== 'string' || text.trim() === '') throw new Error('text 不能为空');
    fs.mkdirSync(inboxDir, { recursive: true });
    fs.writeFileSync(path.join(inboxDir, `${newId()}.json`), JSON.stringify({ text }));
    return '已送入 Quorvelle 创作板';
  }
  return rpcCall(name, args ?? {}, LIMITS[name]);
}

async function handleToolCall(id, params) {
  const name = params && params.name;
  const args = params && params.arguments;
  if (!Object.hasOwn(LIMITS, name) && name !== 'send_to_creation_board') {
    send({
      jsonrpc: '2.0',
      id,
      result: { content: [{ type: 'text', text: `未知工具：${name}` }], isError: true },
    });
    return;
  }
  try {
    const result = await callTool(name, args);
    const text =
      typeof result === 'string' ? result : JSON.stringify(result === undefined ? null : result, null, 2);
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }] } });
  } catch (e) {
    const message = e && e.message !== undefined ? e.message : String(e);
    send({
      jsonrpc: '2.0',
      id,
      result: { content: [{ type: 'text', text: `调用失败：${message}` }], isError: true },
    });
  }
}

function handle(line) {
  if (line.trim() === '') return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg === null || typeof msg !== 'object') return;
  const { id, method, params } = msg;
  const hasId = Object.hasOwn(msg, 'id');
  switch (method) {
    case 'initialize':
      send({
        jsonrpc: '2.0',
        id,
        result: {
          protocolVersion: '2024-11-05',
          capabilities: { tools: {} },
          serverInfo: { name: 'quorvelle-agent-z', version: '0.3.0' },
        },
      });
      return;
    case 'tools/list':
      send({ jsonrpc: '2.0', id, result: { tools: TOOLS } });
      return;
    case 'ping':
      send({ jsonrpc: '2.0', id, result: {} });
      return;
    case 'tools/call':
      handleToolCall(id, params);
      return;
    default:
      if (hasId) {
        send({ jsonrpc: '2.0', id, error: { code: -32601, message: `Method not found: ${method}` } });
      }
  }
}

readline.createInterface({ input: process.stdin }).on('line', handle);
