// Both page scripts in Chromium (playwright-core from ui/node_modules, Debian's chromium): on a
// fixture page that plays a video and fetches its own detail answer, nothing plays and the
// result is kept in window.__qvDouyinResult. Skipped without either.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '../../../..');
const scripts = path.join(root, 'src/browsing/douyin_acquisition');
const ID = '7301234567890123456';
let playwright = null;
try {
  playwright = require(path.join(root, 'ui/node_modules/playwright-core'));
} catch (e) {
  playwright = null;
}
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p));

const PAGE = `<!doctype html><html><body>
<video id="v" autoplay muted src="https://www.douyin.com/clip.webm"></video>
<script>
  window.played = null;
  document.getElementById('v').play().then(() => { window.played = 'yes'; },
    (e) => { window.played = e.name + ': ' + e.message; });
  fetch('/aweme/v1/web/aweme/detail/?aweme_id=${ID}');
</script></body></html>`;

const DETAIL = {
  aweme_detail: {
    aweme_id: ID, desc: '猫', video: { duration: 8000, play_addr: { url_list: ['https://v3.douyinvod.com/v.mp4'] } },
  },
};

test('the scripts in Chromium', { skip: !playwright || !chromium }, async () => {
  const browser = await playwright.chromium.launch({ executablePath: chromium, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.includes('/aweme/v1/web/aweme/detail/')) {
        return route.fulfill({ contentType: 'application/json', body: JSON.stringify(DETAIL) });
      }
      if (url.endsWith('/video/' + ID)) return route.fulfill({ contentType: 'text/html', body: PAGE });
      return route.fulfill({ status: 404, body: '' });
    });
    await page.addInitScript({ content: fs.readFileSync(path.join(scripts, 'media_pause.js'), 'utf8') });
    await page.addInitScript({
      content: fs.readFileSync(path.join(scripts, 'observer.js'), 'utf8')
        .replace('__EXPECTED_ID__', JSON.stringify(ID))
        .replace('__WEB_HOSTS__', JSON.stringify(['www.douyin.com', 'www.iesdouyin.com'])),
    });
    // The bridge navigation leaves the load pending: wait for the page's own state instead.
    await page.goto('https://www.douyin.com/video/' + ID, { waitUntil: 'commit' });
    await page.waitForFunction(() => window.__qvDouyinResult && window.played !== null);
    const result = await page.evaluate(() => window.__qvDouyinResult);
    assert.equal(result.videoId, ID);
    assert.equal(result.duration, 8);
    assert.deepEqual(result.urls, ['https://v3.douyinvod.com/v.mp4']);
    assert.equal(await page.evaluate(() => window.played),
      'NotAllowedError: Playback disabled in reference acquisition');
    assert.equal(await page.evaluate(() => document.getElementById('v').hasAttribute('autoplay')), false);
    assert.equal(await page.evaluate(() => document.getElementById('v').paused), true);
  } finally {
    await browser.close();
  }
});
