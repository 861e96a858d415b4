// Finds the target work's playback metadata in what the page itself fetches or renders, and
// hands it over once: through the capture bridge address and in window.__qvDouyinResult.
(() => {
  if (window.top !== window || window.__qvDouyinObserver) return;
  window.__qvDouyinObserver = true;

  const initialId = __EXPECTED_ID__;
  const webHosts = __WEB_HOSTS__;
  const maxText = 2 * 1024 * 1024;
  const identity = (() => {
    if (initialId) return initialId;
    const m = /(?:^|\/)(?:share\/)?video\/(\d{12,24})(?:\/|$)/.exec(location.pathname);
    if (m) return m[1];
    try {
      return new URL(location.href).searchParams.get('modal_id');
    } catch (e) {
      return null;
    }
  })();
  let sent = false;

  const textList = (value) => (Array.isArray(value) ? value : []);

  function send(item) {
    if (sent || !identity || String(item.aweme_id) !== String(identity)) return;
    const video = item.video && typeof item.video === 'object' ? item.video : {};
    let blocked = null;
    if ((Array.isArray(item.images) && item.images.length > 0) || item.image_post_info) {
      blocked = 'image';
    } else if (video.drm_type || video.is_drm) {
      blocked = 'protected';
    }
    const urls = [];
    for (const key of ['play_addr_h264', 'play_addr', 'download_addr']) {
      const addr = video[key];
      for (const u of textList(addr && addr.url_list)) {
        if (typeof u === 'string' && u.length < 8192 && !urls.includes(u)) urls.push(u);
      }
    }
    const picked = urls.slice(0, 6);
    if (!blocked && picked.length === 0) return;
    const millis = video.duration || item.duration || 0;
    const result = {
      videoId: String(identity),
      name: String(item.desc || '抖音参考视频').slice(0, 160),
      duration: millis / 1000,
      blocked,
      urls: picked,
      userAgent: String(navigator.userAgent).slice(0, 512),
    };
    sent = true;
    window.__qvDouyinResult = result;
    try {
      location.href =
        'qv-replication-capture://result/?payload=' + encodeURIComponent(JSON.stringify(result));
    } catch (e) {
      // The run's poll reads window.__qvDouyinResult.
    }
  }

  function inspect(value) {
    const seen = new Set();
    let budget = 5000;
    const visit = (node, depth) => {
      if (sent || node === null || typeof node !== 'object') return;
      if (depth > 12 || seen.has(node) || budget <= 0) return;
      seen.add(node);
      budget -= 1;
      if (node.aweme_id !== undefined && node.video) send(node);
      const values = Object.values(node).slice(0, 150);
      for (const v of values) visit(v, depth + 1);
    };
    visit(value, 0);
  }
  window.__qvDouyinInspect = inspect;

  function relevant(address) {
    try {
      const u = new URL(address, location.href);
      return webHosts.includes(u.hostname) && u.pathname === '/aweme/v1/web/aweme/detail/';
    } catch (e) {
      return false;
    }
  }

  const inspectText = (text) => {
    if (typeof text === 'string' && text.length < maxText) inspect(JSON.parse(text));
  };

  const pageFetch = window.fetch;
  if (typeof pageFetch === 'function') {
    window.fetch = function (...args) {
      return pageFetch.apply(this, args).then((response) => {
        try {
          if (relevant(response.url || (args[0] && args[0].url) || String(args[0]))) {
            response
              .clone()
              .text()
              .then(inspectText)
              .catch(() => {});
          }
        } catch (e) {
          // The page's answer stays untouched.
        }
        return response;
      });
    };
  }

  const pageOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, address, ...rest) {
    try {
      if (relevant(String(address))) {
        this.addEventListener(
          'load',
          () => {
            try {
              if (this.responseType === 'json') inspect(this.response);
              else if (this.responseType === '' || this.responseType === 'text') {
                inspectText(this.responseText);
              }
            } catch (e) {
              // Not the page's concern.
            }
          },
          { once: true },
        );
      }
    } catch (e) {
      // The page's request goes on.
    }
    return pageOpen.call(this, method, address, ...rest);
  };

  function scan() {
    if (sent) return;
    for (const name of ['_ROUTER_DATA', '__INITIAL_STATE__', '__NEXT_DATA__']) {
      try {
        inspect(window[name]);
      } catch (e) {
        // Another global may hold it.
      }
    }
    try {
      const el = document.getElementById('RENDER_DATA');
      const text = el && el.textContent;
      if (text && text.length < maxText) inspect(JSON.parse(decodeURIComponent(text)));
    } catch (e) {
      // The next scan tries again.
    }
  }
  const timer = setInterval(() => {
    scan();
    if (sent) clearInterval(timer);
  }, 750);
  document.addEventListener('DOMContentLoaded', scan);
})();
