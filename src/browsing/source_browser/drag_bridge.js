// Lets the user drag any picture out of the page onto the main window: puts the drag record on
// the drag and tells the back end of the drag's start and end through refused new windows.
// Runs before the site's scripts, once per document.
(() => {
  'use strict';
  if (window.__quorvelleExplorerInstalled) return;
  Object.defineProperty(window, '__quorvelleExplorerInstalled', { value: true });

  const BRIDGE = '__QUORVELLE_DRAG_BRIDGE__';
  const bridgeReady = BRIDGE.startsWith('quorvelle-explorer://');
  const RECORD_TYPE = 'application/x-quorvelle-explorer';
  const TEXT_PREFIX = 'quorvelle-explorer:';
  // Kept before any site script can replace it.
  const openWindow = window.open.bind(window);

  let pressed = null; // {image, element, draggable, userDrag, userDragPriority}
  let dragId = null;
  let visual = null;

  function sendNotice(kind, data) {
    try {
      openWindow(BRIDGE + '/' + kind + '?data=' + encodeURIComponent(JSON.stringify(data)), '_blank');
    } catch (_) {
      // The drop still works without notices.
    }
  }

  function newDragId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function isImage(node) {
    return node instanceof HTMLImageElement;
  }

  function visibleImage(node) {
    if (!isImage(node)) return false;
    const style = getComputedStyle(node);
    const rect = node.getBoundingClientRect();
    return (
      style.visibility !== 'hidden' &&
      parseFloat(style.opacity) > 0 &&
      rect.width > 0 &&
      rect.height > 0
    );
  }

  function imageAtPointer(event) {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (const node of path) {
      if (isImage(node)) return node;
    }
    const target = event.target;
    if (!(target instanceof Element)) return null;
    if (target.closest('button, input, textarea, select, [contenteditable="true"]')) return null;
    const x = event.clientX;
    const y = event.clientY;
    if (typeof document.elementsFromPoint === 'function') {
      for (const node of document.elementsFromPoint(x, y)) {
        if (visibleImage(node)) return node;
      }
    }
    let level = target;
    for (let depth = 0; level && depth < 4; depth += 1) {
      const under = [];
      for (const img of level.querySelectorAll ? level.querySelectorAll('img') : []) {
        const r = img.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && r.left <= x && x < r.right && r.top <= y && y < r.bottom) {
          under.push(img);
        }
      }
      if (under.length === 1) return under[0];
      if (under.length > 1) {
        const shown = under.filter(visibleImage);
        return shown.length ? shown[shown.length - 1] : null;
      }
      if (level === document.body) break;
      level = level.parentElement;
    }
    return null;
  }

  function imageAddress(img) {
    const candidates = window.QuorvelleCandidates;
    const base = document.baseURI;
    if (candidates) {
      for (const name of ['srcset', 'data-srcset', 'data-lazy-srcset']) {
        if (!img.hasAttribute(name)) continue;
        const best = candidates.parseSrcset(img.getAttribute(name), base);
        if (best) return best.url;
        break;
      }
      for (const name of ['data-src', 'data-original', 'data-lazy-src']) {
        if (!img.hasAttribute(name)) continue;
        const found = candidates.normalizeCandidateUrl(img.getAttribute(name), base);
        if (found) return found.url;
        break;
      }
    }
    return img.currentSrc || img.getAttribute('src') || '';
  }

  function pageAddress(event, img) {
    const start = event.target instanceof Element ? event.target : img;
    const link = (start && start.closest('a[href]')) || (img && img.closest('a[href]'));
    if (link) {
      try {
        const target = new URL(link.getAttribute('href'), document.baseURI);
        if (target.origin === location.origin) return target.href;
      } catch (_) {
        // An unparsable link leaves the document's address.
      }
    }
    return location.href;
  }

  function undoPress() {
    if (!pressed) return;
    const el = pressed.element;
    if (pressed.draggable === null) el.removeAttribute('draggable');
    else el.setAttribute('draggable', pressed.draggable);
    if (pressed.userDrag) {
      el.style.setProperty('-webkit-user-drag', pressed.userDrag, pressed.userDragPriority);
    } else {
      el.style.removeProperty('-webkit-user-drag');
    }
    pressed = null;
  }

  function onPointerDown(event) {
    undoPress();
    if (event.button !== 0) return;
    const image = imageAtPointer(event);
    if (!image || !(event.target instanceof Element)) return;
    const element = event.target;
    pressed = {
      image,
      element,
      draggable: element.getAttribute('draggable'),
      userDrag: element.style.getPropertyValue('-webkit-user-drag'),
      userDragPriority: element.style.getPropertyPriority('-webkit-user-drag'),
    };
    element.setAttribute('draggable', 'true');
    element.style.setProperty('-webkit-user-drag', 'element', 'important');
  }

  function onDragStart(event) {
    const target = event.target;
    let image = null;
    if (pressed && target instanceof Node && (target === pressed.element || target.contains(pressed.element))) {
      image = pressed.image;
    } else {
      image = imageAtPointer(event);
    }
    if (!image || !event.dataTransfer) return;
    const imageUrl = imageAddress(image);
    if (!/^https?:/i.test(imageUrl)) return;
    const pageUrl = pageAddress(event, image);
    dragId = event.isTrusted && bridgeReady ? newDragId() : null;
    const record = { version: 1, imageUrl, pageUrl };
    if (dragId) record.dragId = dragId;
    const text = JSON.stringify(record);
    event.dataTransfer.setData(RECORD_TYPE, text);
    event.dataTransfer.setData('text/plain', TEXT_PREFIX + text);
    event.dataTransfer.effectAllowed = 'copy';
    if (event.isTrusted && typeof window.createQuorvelleDragVisual === 'function') {
      try {
        if (!visual) visual = window.createQuorvelleDragVisual(document.body);
        visual.pick(
          { id: dragId, imageUrl: image.currentSrc || image.getAttribute('src') },
          event.clientX,
          event.clientY,
          image.getBoundingClientRect(),
        );
        const blank = document.createElement('canvas');
        blank.width = 1;
        blank.height = 1;
        // Chromium ignores a drag image that is not in the document and shows the picture
        // itself over the card; it is taken at once, so the canvas goes again right after.
        blank.style.cssText = 'position:fixed;left:-10px;top:-10px;pointer-events:none';
        (document.body || document.documentElement).appendChild(blank);
        setTimeout(() => blank.remove(), 0);
        event.dataTransfer.setDragImage(blank, 0, 0);
      } catch (_) {
        // The system's drag image stays.
      }
    }
    event.stopImmediatePropagation();
    if (dragId) sendNotice('start', { id: dragId, imageUrl, pageUrl });
  }

  function onDragEnd(event) {
    undoPress();
    if (visual) visual.clear();
    if (event.isTrusted && dragId) sendNotice('end', { id: dragId });
    dragId = null;
  }

  const capture = { capture: true };
  window.addEventListener('pointerdown', onPointerDown, capture);
  window.addEventListener('pointerup', undoPress, capture);
  window.addEventListener('dragstart', onDragStart, capture);
  window.addEventListener('dragend', onDragEnd, capture);
  window.addEventListener('dragover', (e) => visual && visual.move(e.clientX, e.clientY), capture);
  window.addEventListener(
    'dragleave',
    (e) => {
      if (visual && !e.relatedTarget) visual.hide();
    },
    capture,
  );
  window.addEventListener('pagehide', () => visual && visual.clear(), capture);
})();
