// The acquisition window's observer script run outside a page: a small stand-in for the page's
// globals (location, fetch, XMLHttpRequest, document) and Node's URL in place of the page's.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = fs.readFileSync(
  path.join(__dirname, '../../../../src/browsing/douyin_acquisition/observer.js'), 'utf8');
const ID = '7301234567890123456';

function page({ expected = ID, href = `https://www.douyin.com/video/${ID}`, renderData = null } = {}) {
  const navigations = [];
  const timers = [];
  const loc = { pathname: new URL(href).pathname };
  Object.defineProperty(loc, 'href', {
    get: () => href,
    set: (value) => navigations.push(value),
  });
  class FakeXHR {
    constructor() { this.listeners = {}; this.responseType = ''; }
    open(method, address) { this.address = address; }
    addEventListener(name, f) { this.listeners[name] = f; }
    answer(text) { this.responseText = text; if (this.listeners.load) this.listeners.load(); }
  }
  const g = {
    location: loc,
    navigator: { userAgent: 'UA/1' },
    URL,
    XMLHttpRequest: FakeXHR,
    setInterval: (f) => { timers.push(f); return timers.length; },
    clearInterval: () => {},
    fetch: async (address) => ({ url: address, clone() { return this; }, text: async () => g.body }),
    document: {
      addEventListener: () => {},
      getElementById: (id) => (id === 'RENDER_DATA' && renderData !== null ? { textContent: renderData } : null),
    },
  };
  g.window = g;
  g.top = g;
  const script = source.replace('__EXPECTED_ID__', JSON.stringify(expected))
    .replace('__WEB_HOSTS__', JSON.stringify(['www.douyin.com', 'www.iesdouyin.com']));
  vm.runInContext(script, vm.createContext(g));
  return { g, navigations, tick: () => timers.forEach((f) => f()) };
}

function item(overrides = {}) {
  return {
    aweme_id: ID,
    desc: '猫',
    video: {
      duration: 12000,
      play_addr_h264: { url_list: ['https://a/1'] },
      play_addr: { url_list: ['https://a/1', 'https://a/2'] },
      download_addr: { url_list: ['https://a/3'] },
    },
    ...overrides,
  };
}

function payloadOf(address) {
  const prefix = 'qv-replication-capture://result/?payload=';
  assert.ok(address.startsWith(prefix), address);
  return JSON.parse(decodeURIComponent(address.slice(prefix.length)));
}

test('a detail of the expected work is sent once, through the bridge and the global', () => {
  const { g, navigations } = page();
  g.__qvDouyinInspect({ aweme_detail: item() });
  g.__qvDouyinInspect({ aweme_detail: item({ desc: 'second' }) });
  assert.equal(navigations.length, 1);
  const sent = payloadOf(navigations[0]);
  assert.deepEqual(sent, {
    videoId: ID, name: '猫', duration: 12, blocked: null,
    urls: ['https://a/1', 'https://a/2', 'https://a/3'], userAgent: 'UA/1',
  });
  assert.deepEqual(JSON.parse(JSON.stringify(g.__qvDouyinResult)), sent);
});

test('other works, image posts, protected videos and addresses', () => {
  const cases = [
    [item({ aweme_id: '7300000000000000000' }), undefined],
    [item({ images: [{}], video: {} }), { blocked: 'image', urls: [] }],
    [item({ image_post_info: {} }), { blocked: 'image' }],
    [item({ video: { is_drm: true, play_addr: { url_list: ['https://a/1'] } } }), { blocked: 'protected' }],
    // No addresses and nothing blocking: wait for a later item.
    [item({ video: { play_addr: { url_list: [] } } }), undefined],
    [item({ desc: '', duration: 5000, video: { play_addr: { url_list: ['x'.repeat(8192), 1, 'https://a/ok'] } } }),
      { name: '抖音参考视频', duration: 5, urls: ['https://a/ok'] }],
    [item({ video: { play_addr: { url_list: ['1', '2', '3', '4', '5', '6', '7'] } } }),
      { urls: ['1', '2', '3', '4', '5', '6'] }],
  ];
  for (const [detail, want] of cases) {
    const { g } = page();
    g.__qvDouyinInspect({ data: [detail] });
    if (want === undefined) {
      assert.equal(g.__qvDouyinResult, undefined, JSON.stringify(detail));
    } else {
      for (const [key, value] of Object.entries(want)) {
        assert.deepEqual(JSON.parse(JSON.stringify(g.__qvDouyinResult[key])), value, key);
      }
    }
  }
});

test('without an expected id the page address names the work', () => {
  const byPath = page({ expected: null, href: `https://www.iesdouyin.com/share/video/${ID}/?x=1` });
  byPath.g.__qvDouyinInspect(item());
  assert.equal(byPath.g.__qvDouyinResult.videoId, ID);
  const byModal = page({ expected: null, href: `https://www.douyin.com/discover?modal_id=${ID}` });
  byModal.g.__qvDouyinInspect(item());
  assert.equal(byModal.g.__qvDouyinResult.videoId, ID);
  const none = page({ expected: null, href: 'https://www.douyin.com/' });
  none.g.__qvDouyinInspect(item());
  assert.equal(none.g.__qvDouyinResult, undefined);
});

test('the walk stops below depth 12', () => {
  let deep = item();
  for (let i = 0; i < 13; i += 1) deep = { next: deep };
  const { g } = page();
  g.__qvDouyinInspect(deep);
  assert.equal(g.__qvDouyinResult, undefined);
  g.__qvDouyinInspect(deep.next);
  assert.equal(g.__qvDouyinResult.videoId, ID);
});

test('the page\'s own detail requests and rendered data are read', async () => {
  const fetched = page();
  fetched.g.body = JSON.stringify({ aweme_detail: item() });
  await fetched.g.fetch('https://www.douyin.com/other/');
  await new Promise((r) => setImmediate(r));
  assert.equal(fetched.g.__qvDouyinResult, undefined);
  await fetched.g.fetch('https://www.douyin.com/aweme/v1/web/aweme/detail/?aweme_id=1');
  await new Promise((r) => setImmediate(r));
  assert.equal(fetched.g.__qvDouyinResult.videoId, ID);

  const xhr = page();
  const request = new xhr.g.XMLHttpRequest();
  request.open('GET', '/aweme/v1/web/aweme/detail/?aweme_id=1');
  request.answer(JSON.stringify({ aweme_detail: item() }));
  assert.equal(xhr.g.__qvDouyinResult.videoId, ID);

  const rendered = page({ renderData: encodeURIComponent(JSON.stringify({ app: { videoDetail: item() } })) });
  assert.equal(rendered.g.__qvDouyinResult, undefined);
  rendered.tick();
  assert.equal(rendered.g.__qvDouyinResult.videoId, ID);
});
