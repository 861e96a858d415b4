// The card carried under the pointer while a picture is dragged: its picture, a grip badge and,
// on the main window, the label chips of the drag's preview. Lives in a shadow root so that the
// page's styles do not reach it.
(function (root) {
  'use strict';
  if (root.createQuorvelleDragVisual) return;

  const CARD_W = 96;
  const CARD_H = 112;
  const PICK_LIFETIME_MS = 180000;

  function reducedMotion() {
    return Boolean(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function theme() {
    const attr = document.documentElement && document.documentElement.getAttribute('data-theme');
    if (attr) return attr;
    return root.matchMedia && root.matchMedia('(prefers-color-scheme: dark)').matches
      ? 'dark'
      : 'light';
  }

  function percent(p) {
    const value = Number(p) * 100;
    if (value > 0 && value < 0.1) return '<0.1%';
    return String(Math.round(value * 10) / 10) + '%';
  }

  const HAND_PATH =
    'M6 1.5a1 1 0 0 1 2 0V7h.5V2.5a1 1 0 0 1 2 0V7h.5V3.5a1 1 0 0 1 2 0v6.2c0 2.7-2 4.8-4.6 ' +
    '4.8-1.7 0-3-.8-3.9-2.2L2.2 8.9a1 1 0 0 1 1.6-1.1L5 9.3h1z';

  // Built as elements, not markup: pages that require trusted types refuse innerHTML.
  function hand() {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('fill', 'currentColor');
    path.setAttribute('d', HAND_PATH);
    svg.append(path);
    return svg;
  }

  const STYLE = `
    :host { all: initial; }
    .card { position: absolute; left: ${-CARD_W / 2}px; top: ${-CARD_H / 2}px;
      width: ${CARD_W}px; height: ${CARD_H}px; box-sizing: border-box; padding: 6px;
      background: #fff; border-radius: 12px; box-shadow: 0 10px 28px rgba(0,0,0,.28);
      transform: rotate(-7deg); display: flex; flex-direction: column; gap: 4px; }
    .dark .card { background: #26262c; box-shadow: 0 10px 28px rgba(0,0,0,.55); }
    .card img { flex: 1; min-height: 0; width: 100%; object-fit: contain; }
    .grip { position: absolute; right: -8px; bottom: -8px; width: 24px; height: 24px;
      border-radius: 50%; background: #1f1f24; color: #fff; display: flex;
      align-items: center; justify-content: center; }
    .grip svg { width: 14px; height: 14px; }
    .caption { flex: none; max-height: 2.4em; overflow: hidden; font: 10px/1.2 sans-serif;
      color: #555; text-align: center; overflow-wrap: anywhere; }
    .dark .caption { color: #bbb; }
    .chip { position: absolute; max-width: var(--chip-w); box-sizing: border-box; padding: 3px 8px;
      border-radius: 999px; background: #fff; color: #1f1f24; font: 11px/1.3 sans-serif;
      box-shadow: 0 4px 12px rgba(0,0,0,.2); white-space: nowrap; overflow: hidden;
      text-overflow: ellipsis; font-weight: 700; }
    .dark .chip { background: #33333a; color: #f2f2f5; }
    .chip.dim { font-weight: 400; opacity: .62; }
    .landing .grip, .landing .chip { display: none; }
    .ring { position: absolute; left: -40px; top: -40px; width: 80px; height: 80px;
      border-radius: 50%; border: 3px solid #5b8cff; opacity: 0; }
  `;

  function createQuorvelleDragVisual(parent) {
    const container = parent || document.body;
    let host = null;
    let shadow = null;
    let frame = null;
    let card = null;
    let picture = null;
    let caption = null;
    let id = null;
    let pointer = null;
    let landing = false;
    let landedAt = 0;
    let preview = false;
    let timer = null;

    function chipWidth() {
      const area =
        container === document.body
          ? { width: root.innerWidth }
          : container.getBoundingClientRect();
      return Math.max(80, Math.min(164, (area.width - 152) / 2));
    }

    function showAt(x, y) {
      if (!host) return;
      host.style.transform = `translate(${x}px, ${y}px)`;
      host.style.visibility = 'visible';
    }

    function clear() {
      if (timer) clearTimeout(timer);
      timer = null;
      if (host) host.remove();
      host = shadow = frame = card = picture = caption = null;
      id = null;
      pointer = null;
      landing = false;
      preview = false;
    }

    function pick(value, x, y, rect) {
      clear();
      id = value && value.id;
      host = document.createElement('div');
      host.dataset.explorerDragVisual = '';
      host.setAttribute('aria-hidden', 'true');
      Object.assign(host.style, {
        position: 'fixed',
        left: '0',
        top: '0',
        width: '0',
        height: '0',
        zIndex: '2147483646',
        pointerEvents: 'none',
        visibility: 'hidden',
      });
      shadow = host.attachShadow({ mode: 'open' });
      const style = document.createElement('style');
      style.textContent = STYLE;
      frame = document.createElement('div');
      if (theme() === 'dark') frame.className = 'dark';
      card = document.createElement('div');
      card.className = 'card';
      picture = document.createElement('img');
      picture.alt = '';
      picture.addEventListener('error', () => {
        if (picture) picture.style.opacity = '0';
      });
      if (value && value.imageUrl) picture.src = value.imageUrl;
      const grip = document.createElement('div');
      grip.className = 'grip';
      // Drawn, not a character: the fonts a page has may lack the hand symbol.
      grip.append(hand());
      caption = document.createElement('div');
      caption.className = 'caption';
      card.append(picture, grip, caption);
      frame.append(card);
      shadow.append(style, frame);
      container.appendChild(host);
      if (Number.isFinite(x) && Number.isFinite(y)) {
        move(x, y);
        if (!reducedMotion() && typeof card.animate === 'function') {
          const easing = 'cubic-bezier(.18,.85,.25,1)';
          if (rect && rect.width > 0 && rect.height > 0) {
            const dx = rect.left + rect.width / 2 - x;
            const dy = rect.top + rect.height / 2 - y;
            const scale = Math.max(rect.width / CARD_W, rect.height / CARD_H);
            card.animate(
              [
                { transform: `translate(${dx}px, ${dy}px) scale(${scale}) rotate(0deg)` },
                { transform: 'rotate(-7deg)' },
              ],
              { duration: 340, easing },
            );
          } else {
            card.animate(
              [{ transform: 'scale(.6) rotate(-20deg)' }, { transform: 'rotate(-7deg)' }],
              { duration: 140, easing },
            );
          }
        }
      }
      timer = setTimeout(clear, PICK_LIFETIME_MS);
    }

    function move(x, y) {
      if (!host || landing) return;
      pointer = { x, y };
      const w = chipWidth();
      const area =
        container === document.body
          ? { left: 0, top: 0, right: root.innerWidth, bottom: root.innerHeight }
          : container.getBoundingClientRect();
      const clamp = (v, lo, hi) => (lo > hi ? lo : Math.min(Math.max(v, lo), hi));
      const cx = clamp(x, area.left + (preview ? w + 10 : 18), area.right - (preview ? 130 + w : 124));
      const cy = clamp(
        y,
        area.top + (preview ? 220 + 0.28 * w : 116),
        area.bottom - (preview ? 120 + 0.28 * w : 84),
      );
      showAt(cx, cy);
    }

    function hide() {
      if (host && !landing) host.style.visibility = 'hidden';
    }

    function update(value) {
      if (!host || landing || !value || value.id !== id) return;
      if (value.thumbnail) {
        picture.style.opacity = '';
        picture.src = value.thumbnail;
      }
      if (Array.isArray(value.labels)) {
        for (const old of frame.querySelectorAll('.chip')) old.remove();
        const w = chipWidth();
        frame.style.setProperty('--chip-w', w + 'px');
        const labels = value.labels.slice(0, 4);
        const chips =
          labels.length === 0
            ? [{ text: '暂无已有标签', selected: true }]
            : labels.map((l) => ({
                text:
                  (l.key === 'no_match' ? '无明显匹配项' : '#' + l.name) +
                  ' ' +
                  percent(l.probability),
                selected: l.selected !== false,
              }));
        chips.forEach((c, i) => {
          const chip = document.createElement('div');
          chip.className = c.selected ? 'chip' : 'chip dim';
          chip.textContent = c.text;
          const left = i % 2 === 0;
          const above = i < 2;
          chip.style[left ? 'right' : 'left'] = CARD_W / 2 + 8 + 'px';
          chip.style.top = (above ? -CARD_H / 2 - 8 - i * 14 : CARD_H / 2 - 8 + (i - 2) * 14) + 'px';
          if (!reducedMotion() && typeof chip.animate === 'function') {
            chip.animate([{ opacity: 0, transform: 'scale(.6)' }, { opacity: 1 }], {
              duration: 340,
              delay: 90 * i,
              fill: 'backwards',
            });
          }
          frame.append(chip);
        });
        caption.textContent = 'Qiv 候选概率 · ≥30% 入选';
        preview = true;
      }
      if (pointer) move(pointer.x, pointer.y);
    }

    function land(x, y) {
      if (!host) return;
      landing = true;
      landedAt = Date.now();
      showAt(x, y);
      frame.classList.add('landing');
      caption.textContent = '采集中…';
      if (!reducedMotion()) {
        const ring = document.createElement('div');
        ring.className = 'ring';
        frame.append(ring);
        if (typeof ring.animate === 'function') {
          ring.animate([{ opacity: 1, transform: 'scale(.4)' }, { opacity: 0, transform: 'scale(1.4)' }], {
            duration: 650,
          });
        }
        if (typeof card.animate === 'function') {
          card.animate(
            [{ transform: 'scale(1)' }, { transform: 'scale(1.08, .9)' }, { transform: 'scale(1)' }],
            { duration: 560 },
          );
        }
      }
    }

    function settle(element) {
      const wait = reducedMotion() ? 0 : Math.max(0, 560 - (Date.now() - landedAt));
      setTimeout(() => {
        if (element && element.isConnected && !reducedMotion() && typeof element.animate === 'function') {
          element.animate(
            [
              { transform: 'translateY(-12px) scale(.96)' },
              { transform: 'translateY(3px) scale(1.02)' },
              { transform: 'none' },
            ],
            { duration: 430 },
          );
        }
        clear();
      }, wait);
    }

    return { pick, move, clear, hide, update, land, settle };
  }

  root.createQuorvelleDragVisual = createQuorvelleDragVisual;
})(typeof globalThis !== 'undefined' ? globalThis : this);
