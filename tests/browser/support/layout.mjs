// Layout measurements taken in the page, shared by the panel and dashboard suites.

// Every element whose content is wider than its box, and every selector option whose text is
// wider than the selector's text box (a selector cuts its text without showing it in its
// scroll width). Empty when nothing on the page is clipped or scrolls sideways.
export function clippedElements(page) {
  return page.evaluate(() => {
    const describe = (node) => node.tagName.toLowerCase() + (node.id ? '#' + node.id : '') +
      (typeof node.className === 'string' && node.className.trim()
        ? '.' + node.className.trim().split(/\s+/).join('.') : '');
    const found = [];
    for (const node of document.querySelectorAll('body *')) {
      if (node.clientWidth === 0) continue;
      if (node.scrollWidth > node.clientWidth + 1) {
        found.push(`${describe(node)}: ${node.scrollWidth} > ${node.clientWidth}`);
      }
    }
    const measure = document.createElement('canvas').getContext('2d');
    for (const select of document.querySelectorAll('select')) {
      const style = getComputedStyle(select);
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      for (const option of select.options) {
        const width = measure.measureText(option.textContent).width;
        if (width > room) {
          found.push(`${describe(select)} "${option.textContent}": ${Math.ceil(width)} > ${room}`);
        }
      }
    }
    if (document.documentElement.scrollWidth > window.innerWidth) found.push('the page scrolls sideways');
    return found;
  });
}

// How far the sidebar reaches on a page taller than the window, and where its foot is once the
// page is scrolled to the bottom.
export function sidebarReach(page) {
  return page.evaluate(() => {
    window.scrollTo(0, 0);
    const pageHeight = document.documentElement.scrollHeight;
    const sidebarBottom = document.querySelector('.sidebar').getBoundingClientRect().bottom;
    window.scrollTo(0, pageHeight);
    const foot = document.querySelector('.sidebar-foot').getBoundingClientRect();
    const reach = { pageHeight, sidebarBottom, window: window.innerHeight, footTop: foot.top,
      footBottom: foot.bottom };
    window.scrollTo(0, 0);
    return reach;
  });
}
