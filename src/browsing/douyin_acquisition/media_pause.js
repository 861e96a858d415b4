// Nothing the acquisition window shows may play: every media element is muted and paused, and
// play() is refused.
(() => {
  const proto = HTMLMediaElement.prototype;
  const pause = proto.pause;
  const stop = (el) => {
    try {
      el.muted = true;
      if (el.hasAttribute('autoplay')) el.removeAttribute('autoplay');
      pause.call(el);
    } catch (e) {
      // An element that cannot be stopped plays muted.
    }
  };
  Object.defineProperty(proto, 'play', {
    configurable: false,
    writable: false,
    value: function () {
      stop(this);
      return Promise.reject(
        new DOMException('Playback disabled in reference acquisition', 'NotAllowedError'),
      );
    },
  });
  const scanNode = (node) => {
    if (node instanceof HTMLMediaElement) stop(node);
    if (node && typeof node.querySelectorAll === 'function') {
      node.querySelectorAll('video,audio').forEach(stop);
    }
  };
  document.addEventListener(
    'play',
    (event) => {
      if (event.target instanceof HTMLMediaElement) stop(event.target);
    },
    true,
  );
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') scanNode(r.target);
      else r.addedNodes.forEach(scanNode);
    }
  }).observe(document, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['autoplay'],
  });
  scanNode(document);
})();
