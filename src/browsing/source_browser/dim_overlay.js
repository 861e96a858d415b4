(() => {
  const dimmed = __QUORVELLE_DIMMED__;
  const id = 'quorvelle-onboarding-shade';
  const existing = document.getElementById(id);
  if (!dimmed) {
    if (existing) existing.remove();
    return;
  }
  const root = document.documentElement;
  if (existing || !root) return;
  const shade = document.createElement('div');
  shade.id = id;
  shade.setAttribute('aria-hidden', 'true');
  const rules = {
    position: 'fixed',
    inset: '0',
    width: '100vw',
    height: '100vh',
    margin: '0',
    padding: '0',
    border: '0',
    'max-width': 'none',
    'max-height': 'none',
    'min-width': '0',
    'min-height': '0',
    background: 'black',
    opacity: '0.56',
    'pointer-events': 'none',
    'z-index': '2147483647',
  };
  for (const [name, value] of Object.entries(rules)) {
    shade.style.setProperty(name, value, 'important');
  }
  const backdrop = document.createElement('style');
  backdrop.textContent =
    '#' + id + '::backdrop{background:transparent!important;pointer-events:none!important}';
  shade.appendChild(backdrop);
  if (typeof shade.showPopover === 'function') {
    shade.setAttribute('popover', 'manual');
    root.appendChild(shade);
    shade.showPopover();
  } else {
    root.appendChild(shade);
  }
})();
