import { afterEach, describe, expect, it } from 'vitest';
import { engineLimits, setEngineLimits } from './engineLimits';
import type { GenerationEngineLimits } from '../ipc/types';
import {
  buildRequest,
  engineForProvider,
  newDraft,
  normalise,
  offer,
  withEngine,
  type Draft,
  type Reference,
} from './requestBuilder';

const at = { projectId: 'p1', threadId: 't1', jobId: 'job-1', turnKey: 'turn-1' };
const pic = (name: string, more: Partial<Reference> = {}): Reference => ({
  path: `/lib/${name}`,
  nodeId: null,
  assetId: `a-${name}`,
  width: 1024,
  height: 1024,
  ...more,
});
const draft = (engine: string, more: Partial<Draft> = {}, video: Partial<Draft['video']> = {}): Draft => {
  const d = withEngine(newDraft('一只猫'), engine);
  return { ...d, ...more, video: { ...d.video, ...video } };
};
const refusal = (d: Draft) => {
  const b = buildRequest(d, at);
  return b.kind === 'refused' ? b.text : null;
};

describe('request builder', () => {
  it('builds the generation arguments of each job engine', () => {
    const cases: [string, Draft, Record<string, unknown>][] = [
      [
        'codex, one picture, ratio left to the engine',
        draft('codex'),
        { provider: 'codex', media: 'image', count: 1, ratio: null, videoOptions: null, referenceNodeIds: null },
      ],
      [
        'dreamina, four transparent pictures',
        draft('jimeng', { count: 4, transparent: true, ratio: '3:4' }),
        { provider: 'jimeng', count: 4, transparent: true, ratio: '3:4' },
      ],
      ['cloud fast', draft('quorvelle-cloud-fast', { count: 2 }), { provider: 'quorvelle-cloud-fast', count: 2 }],
      [
        'dreamina video',
        draft(
          'jimeng',
          { media: 'video' },
          { kind: 'text2video', model: 'seedance2.0', duration: 10, resolution: '720p' },
        ),
        {
          provider: 'jimeng',
          media: 'video',
          count: 1,
          videoOptions: { kind: 'text2video', model_version: 'seedance2.0', duration: 10, video_resolution: '720p' },
        },
      ],
      [
        'cloud seedance names its resolution in the provider id',
        draft('seedance', {}, { kind: 'text2video', duration: 8, resolution: '1080p' }),
        {
          provider: 'quorvelle-cloud-video_seedance25_1080p',
          videoOptions: { kind: 'text2video', model_version: 'seedance2.5', duration: 8, video_resolution: '1080p' },
        },
      ],
      [
        'node ids stay aligned with the references, null where a picture has no card',
        draft('codex', { references: [pic('a.png', { nodeId: 'n1' }), pic('b.png')] }),
        { referenceImages: ['/lib/a.png', '/lib/b.png'], referenceNodeIds: ['n1', null] },
      ],
    ];
    for (const [name, d, want] of cases) {
      const b = buildRequest(d, at);
      expect(b.kind, name).toBe('job');
      if (b.kind === 'job')
        expect(b.args, name).toMatchObject({ ...want, projectId: 'p1', threadId: 't1', turnKey: 'turn-1' });
    }
  });

  it('continues an earlier turn under its job and session', () => {
    const b = buildRequest(draft('jimeng'), at, {
      jobId: 'job-0',
      sessionId: 'sess',
      parentNodeId: 'out-1',
      parentAssetPath: '/lib/out.png',
      relation: 'continued',
    });
    expect(b.kind === 'job' && b.args).toMatchObject({
      jobId: 'job-0',
      turnKey: 'turn-1',
      sessionId: 'sess',
      parentNodeId: 'out-1',
      parentAssetPath: '/lib/out.png',
      creativeRelation: 'continued',
    });
  });

  it('refuses with the back end’s own text, in the back end’s order', () => {
    const image = pic('a.png');
    const clip = (name: string, more: Partial<Reference> = {}) => pic(name, { duration: 5, size: 1000, ...more });
    const cases: [string, Draft, string][] = [
      ['five pictures', draft('jimeng', { count: 5 }), '每次最多生成 4 张图片'],
      ['two pictures on codex', draft('codex', { count: 2 }), '当前生成引擎不支持多张，请改用即梦或 Quorvelle Cloud'],
      ['transparent on codex', draft('codex', { transparent: true }), '透明图层仅即梦或 Quorvelle Cloud 生图支持'],
      ['two videos', draft('jimeng', { media: 'video', count: 2 }), '视频生成暂不支持一次多张'],
      ['a video on codex', { ...draft('codex'), media: 'video' }, '请选择方舟或即梦 Seedance 2.5 视频参数'],
      [
        'a clip as an image reference',
        draft('jimeng', { references: [clip('c.MP4')] }),
        '图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片',
      ],
      [
        'a model the mode does not take',
        draft('jimeng', { media: 'video' }, { kind: 'text2video', model: 'seedance1.5pro' }),
        '即梦: 当前视频模式不支持此模型',
      ],
      [
        'a length outside the model',
        draft(
          'jimeng',
          { media: 'video', references: [image] },
          { kind: 'image2video', model: 'seedance1.0fast', duration: 4 },
        ),
        '即梦: 当前视频模型时长须为 5–10 秒',
      ],
      [
        'a resolution the model lacks',
        draft('jimeng', { media: 'video' }, { model: 'seedance2.0', resolution: '1080p' }),
        '即梦: 当前视频模型不支持此分辨率',
      ],
      [
        'a sound file',
        draft('jimeng', { media: 'video', references: [pic('s.mp3')] }, { kind: 'multimodal2video' }),
        '即梦: 视频参考仅支持图片或视频文件；首版不支持音频',
      ],
      [
        'references that do not fit the mode',
        draft('jimeng', { media: 'video', references: [clip('c.mp4')] }, { kind: 'image2video', model: 'seedance2.5' }),
        '即梦: 视频模式与参考素材不匹配：文生无参考，图生一图，首尾帧两图，多参考最多 30 图 / 10 视频',
      ],
      [
        'a blank text-to-video prompt',
        draft('jimeng', { media: 'video', prompt: '  ' }, { kind: 'text2video' }),
        '即梦: 请填写视频提示词',
      ],
      [
        'a ratio videos do not take',
        draft('jimeng', { media: 'video', ratio: '2:1' }, { kind: 'text2video' }),
        '即梦: 视频比例仅支持 1:1、3:4、16:9、4:3、9:16、21:9',
      ],
      [
        'clips together too long for a 2.0 model',
        draft(
          'jimeng',
          { media: 'video', references: [clip('a.mp4', { duration: 8 }), clip('b.mp4', { duration: 8 })] },
          { kind: 'multimodal2video', model: 'seedance2.0' },
        ),
        '即梦: 参考视频总时长不得超过 15 秒',
      ],
      ['cloud video at 4k', draft('seedance', {}, { resolution: '4k' }), 'cloud: 方舟视频仅支持 480p / 720p / 1080p'],
      [
        'cloud video, frames without a prompt',
        draft('seedance', { prompt: ' ', references: [image, image] }, { kind: 'frames2video' }),
        'cloud: 请填写视频提示词',
      ],
      [
        'cloud video with a webm clip',
        draft('seedance', { references: [clip('c.webm')] }, { kind: 'multimodal2video' }),
        'cloud: 方舟视频参考仅支持 MP4 / MOV',
      ],
      [
        'cloud video with a clip over 200 MiB',
        draft('seedance', { references: [clip('c.mov', { size: 209_715_201 })] }, { kind: 'multimodal2video' }),
        'cloud: 每条参考视频不能超过 200 MiB',
      ],
      [
        'cloud video with a too narrow picture',
        draft('seedance', { references: [pic('n.png', { width: 300, height: 751 })] }, { kind: 'image2video' }),
        'cloud: 方舟视频参考图宽高至少 300 像素，宽高比须在 0.4–2.5 之间',
      ],
      ['comfy without a first frame', draft('comfy'), '请提供首帧及 1–16000 字提示词'],
      [
        'comfy with a prompt of 16001 characters',
        draft('comfy', { prompt: 'x'.repeat(16_001), references: [image] }),
        '请提供首帧及 1–16000 字提示词',
      ],
      [
        'comfy at 0.7 megapixels',
        {
          ...draft('comfy', { references: [image] }),
          comfy: { endpoint: 'x', seconds: 5, ratio: '1:1', resolution: 0.7 },
        },
        '时长需为 1–15 秒，分辨率需为 0.6、0.8 或 1.0',
      ],
    ];
    for (const [name, d, text] of cases) expect(refusal(d), name).toBe(text);
    expect(refusal(draft('codex')), 'no thread').toBeNull();
    expect(buildRequest(draft('codex'), { ...at, threadId: null })).toEqual({
      kind: 'refused',
      text: '新生成任务必须归属于项目画板中的创作线程',
    });
  });

  it('passes the boundaries the back end passes', () => {
    const ok = [
      draft('seedance', { references: [pic('w.png', { width: 750, height: 300 })] }, { kind: 'image2video' }),
      draft(
        'seedance',
        { references: [pic('c.mp4', { size: 209_715_200, duration: 2 })] },
        { kind: 'multimodal2video' },
      ),
      draft(
        'jimeng',
        { media: 'video', references: [pic('a.mp4', { duration: 15 })] },
        { kind: 'multimodal2video', model: 'seedance2.0' },
      ),
      draft(
        'jimeng',
        { media: 'video', prompt: '', references: [pic('a.png'), pic('b.png')] },
        { kind: 'frames2video' },
      ),
      draft('comfy', { prompt: 'x'.repeat(16_000), references: [pic('f.png')] }),
    ];
    for (const d of ok) expect(refusal(d)).toBeNull();
  });

  it('sends the OpenAI-compatible and ComfyUI requests in their own shapes', () => {
    const o = buildRequest(
      { ...draft('openai', { count: 2, references: [pic('a.png')] }), openai: { size: '1536x1024', quality: 'high' } },
      at,
    );
    expect(o).toEqual({
      kind: 'openai',
      args: { prompt: '一只猫', referenceImages: ['/lib/a.png'], n: 2, size: '1536x1024', quality: 'high' },
    });
    const c = buildRequest(draft('comfy', { references: [pic('f.png'), pic('l.png')] }), at);
    expect(c).toEqual({
      kind: 'comfy',
      input: {
        endpoint: 'http://127.0.0.1:18188',
        seconds: 5,
        ratio: 'auto',
        resolution: 0.8,
        firstFrame: 'a-f.png',
        lastFrame: 'a-l.png',
        prompt: '一只猫',
      },
    });
  });

  it('offers only what the engine takes, and pulls a draft back inside it', () => {
    expect(offer(draft('codex')).counts).toEqual([1]);
    expect(offer(draft('codex')).transparent).toBe(false);
    expect(offer(draft('jimeng')).counts).toEqual([1, 2, 3, 4]);
    const v = draft('jimeng', { media: 'video' }, { kind: 'image2video' });
    expect(offer(v).videoModels).toEqual([
      'seedance2.5',
      'seedance2.0',
      'seedance2.0fast',
      'seedance2.0_vip',
      'seedance2.0fast_vip',
      'seedance2.0mini',
      'seedance1.5pro',
      'seedance1.0fast',
    ]);
    expect(offer(v).ratios).toEqual([]);
    expect(offer(draft('seedance')).videoModels).toEqual(['seedance2.5']);

    // Leaving Dreamina for Codex drops the count and the transparency; a 1.0fast model picked for
    // image-to-video is replaced when the mode becomes text-to-video.
    expect(withEngine(draft('jimeng', { count: 3, transparent: true }), 'codex')).toMatchObject({
      count: 1,
      transparent: false,
    });
    const moved = normalise({
      ...draft('jimeng', { media: 'video' }, { kind: 'text2video', model: 'seedance1.0fast', duration: 30 }),
    });
    expect(moved.video).toMatchObject({ kind: 'text2video', model: 'seedance2.5', duration: 30 });
    const shorter = normalise({ ...moved, video: { ...moved.video, model: 'seedance2.0' } });
    expect(shorter.video).toMatchObject({ duration: 4, resolution: '720p' });
    for (const d of [draft('codex'), draft('jimeng', { count: 4 }), v, draft('seedance'), moved, shorter])
      expect(refusal(normalise(d)) ?? '', d.engine).not.toMatch(/数量|多张|透明|模型|分辨率|时长须/);
  });

  it('narrows the Dreamina video models to those the installed CLI lists', () => {
    const installed = [
      { model_version: 'seedance2.0', resolutions: ['720p'], min_duration: 4, max_duration: 15 },
      { model_version: 'seedance2.0_vip', resolutions: ['720p', '1080p'], min_duration: 4, max_duration: 15 },
      { model_version: 'seedance9', resolutions: ['720p'], min_duration: 4, max_duration: 15 },
    ];
    const d = draft('jimeng', { media: 'video' }, { kind: 'image2video', model: 'seedance2.5', resolution: '1080p' });
    expect(offer(d, installed).videoModels).toEqual(['seedance2.0', 'seedance2.0_vip']);
    const moved = normalise(d, installed);
    expect(moved.video).toMatchObject({ model: 'seedance2.0', resolution: '720p' });
    const vip = { ...moved, video: { ...moved.video, model: 'seedance2.0_vip' } };
    expect(offer(vip, installed).resolutions).toEqual(['720p', '1080p']);
    // A list that names none of the known models for the mode leaves the whole table.
    expect(offer(d, [installed[2]]).videoModels).toHaveLength(8);
  });

  it('finds the engine of a recorded provider id', () => {
    const cases: [string | null, string][] = [
      [null, 'codex'],
      ['codex-cli', 'codex'],
      ['jimeng', 'jimeng'],
      ['quorvelle-cloud-fast', 'quorvelle-cloud-fast'],
      ['quorvelle-cloud-image_hd', 'quorvelle-cloud'],
      ['quorvelle-cloud-video_seedance25_720p', 'seedance'],
    ];
    for (const [provider, engine] of cases) expect(engineForProvider(provider).id, String(provider)).toBe(engine);
  });
});

// The builder holds no limits of its own: a reply with other numbers and texts is what it offers
// and refuses with.
describe('request builder fed from the back end limits', () => {
  const reply = engineLimits();
  afterEach(() => setEngineLimits(reply));
  const changed = (change: (l: GenerationEngineLimits) => void) => {
    const l = structuredClone(reply);
    change(l);
    setEngineLimits(l);
  };
  const video = (engine: string, v: Partial<Draft['video']>, more: Partial<Draft> = {}) => ({
    ...draft(engine, { media: 'video' }),
    ...more,
    video: { ...draft(engine).video, ...v },
  });
  const clip = (name: string, duration: number): Reference => ({ ...pic(name), width: null, height: null, duration });

  it('refuses with the reply texts, numbers filled in', () => {
    const cases: [string, (l: GenerationEngineLimits) => void, Draft, string][] = [
      [
        'a shorter Comfy prompt',
        (l) => Object.assign(l.comfy, { max_prompt_chars: 3, start_text: '提示词太长' }),
        draft('comfy', { prompt: '一二三四', references: [pic('f.png')] }),
        '提示词太长',
      ],
      [
        'Comfy lengths',
        (l) => Object.assign(l.comfy, { max_seconds: 4, size_text: '时长不对' }),
        draft('comfy', { references: [pic('f.png')], comfy: { ...draft('comfy').comfy, seconds: 5 } }),
        '时长不对',
      ],
      [
        'fewer pictures per job',
        (l) =>
          Object.assign(
            l.jobs,
            { max_images_text: '最多两张' },
            { engines: l.jobs.engines.map((e) => ({ ...e, max_images: Math.min(e.max_images, 2) })) },
          ),
        draft('jimeng', { count: 3 }),
        '最多两张',
      ],
      [
        'a model duration with its numbers',
        (l) => {
          l.jimeng_video.duration_text = '时长 {min} 到 {max}';
          l.jimeng_video.models[1].max_duration = 6;
        },
        video('jimeng', { kind: 'text2video', model: 'seedance2.0', duration: 7, resolution: '720p' }),
        '时长 4 到 6',
      ],
      [
        'reference clips by the long model',
        (l) => Object.assign(l.reference_clips, { long_max_seconds: 20, total_text: '合计超过 {max}' }),
        video(
          'jimeng',
          { kind: 'multimodal2video', model: 'seedance2.5', duration: 5, resolution: '720p' },
          { references: [clip('a.mp4', 12), clip('b.mp4', 12)] },
        ),
        '合计超过 20',
      ],
      [
        'Seedance picture sizes',
        (l) => Object.assign(l.seedance, { min_image_side: 2000, image_text: '参考图太小' }),
        video(
          'seedance',
          { kind: 'multimodal2video', model: 'seedance2.5', duration: 5, resolution: '1080p' },
          { references: [pic('p.png')] },
        ),
        '参考图太小',
      ],
    ];
    for (const [name, change, d, text] of cases) {
      expect(refusal(d), `${name}, as replied`).not.toBe(text);
      changed(change);
      expect(refusal(d), name).toBe(text);
      setEngineLimits(reply);
    }
  });

  it('offers what the reply lists', () => {
    changed((l) => {
      l.image_ratios = ['1:1', '2:1'];
      l.jobs.engines = l.jobs.engines.map((e) =>
        e.engine === 'cloud' ? { ...e, max_images: 2, transparent: false } : e,
      );
      l.seedance.resolutions = ['720p'];
      l.comfy.min_seconds = 3;
      l.comfy.max_seconds = 5;
    });
    expect(offer(draft('quorvelle-cloud'))).toMatchObject({
      ratios: ['1:1', '2:1'],
      counts: [1, 2],
      transparent: false,
    });
    expect(offer(draft('seedance')).resolutions).toEqual(['720p']);
    expect(offer(draft('comfy')).durations).toEqual([3, 4, 5]);
  });
});
