// The first script of each page, run before anything is drawn: the saved theme's colours from the
// first frame (src/common/theme.ts keeps the same key).
try {
  if (localStorage.getItem('quorvelle.theme') === 'dark') {
    document.documentElement.dataset.theme = 'dark';
    document.documentElement.style.colorScheme = 'dark';
  }
} catch {
  // Without storage the page starts light.
}
