// Runs the opener's link-click page script against a small stand-in of a page and checks which
// clicks it hands to the opener's command. Usage: node opener_links_test.js <opener_links.js>
'use strict';
const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

const source = fs.readFileSync(process.argv[2], 'utf8');

function page(withIpc = true) {
  const listeners = [];
  const calls = [];
  const window = {
    addEventListener(type, listener) {
      assert.strictEqual(type, 'click');
      listeners.push(listener);
    },
  };
  if (withIpc) {
    window.__KELVO_IPC__ = {
      invoke(command, args) {
        calls.push([command, args]);
        return Promise.reject(new Error('refused'));  // a refusal must not surface in the page
      },
    };
  }
  vm.runInNewContext(source, {window, URL, Promise});
  assert.strictEqual(listeners.length, 1);
  return {
    calls,
    click(init) {
      const event = Object.assign(
          {button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false,
           defaultPrevented: false},
          init);
      event.preventDefault = () => { event.defaultPrevented = true; };
      listeners[0](event);
      return event;
    },
  };
}

function element(tagName, attributes = {}) {
  return {
    tagName,
    target: attributes.target || '',
    href: attributes.href,
    hasAttribute: (name) => name in attributes,
  };
}

const link = (href, target) => element('A', target ? {href, target} : {href});
const span = element('SPAN');

const cases = [
  // [what, event, handed-over URL or null]
  ['target _blank', {composedPath: () => [link('https://kelvo.io/a', '_blank')]},
   'https://kelvo.io/a'],
  ['ctrl held', {ctrlKey: true, composedPath: () => [link('http://example.com/x')]},
   'http://example.com/x'],
  ['shift held', {shiftKey: true, composedPath: () => [link('mailto:a@b.example')]},
   'mailto:a@b.example'],
  ['tel', {composedPath: () => [link('tel:+1555', '_blank')]}, 'tel:+1555'],
  ['inside the link', {composedPath: () => [span, link('https://kelvo.io/b', '_blank')]},
   'https://kelvo.io/b'],
  ['without composedPath', {target: link('https://kelvo.io/c', '_blank')}, 'https://kelvo.io/c'],
  ['plain click', {composedPath: () => [link('https://kelvo.io/a')]}, null],
  ['other target', {composedPath: () => [link('https://kelvo.io/a', 'frame')]}, null],
  ['middle button', {button: 1, composedPath: () => [link('https://kelvo.io/a', '_blank')]}, null],
  ['meta held', {metaKey: true, composedPath: () => [link('https://kelvo.io/a', '_blank')]}, null],
  ['alt held', {altKey: true, ctrlKey: true, composedPath: () => [link('https://kelvo.io/a')]},
   null],
  ['handled by the page',
   {defaultPrevented: true, composedPath: () => [link('https://kelvo.io/a', '_blank')]}, null],
  ['javascript link', {composedPath: () => [link('javascript:alert(1)', '_blank')]}, null],
  ['file link', {composedPath: () => [link('file:///etc/passwd', '_blank')]}, null],
  ['no address', {composedPath: () => [element('A', {target: '_blank'})]}, null],
  ['not a link', {composedPath: () => [span]}, null],
];

for (const [what, init, expected] of cases) {
  const p = page();
  const event = p.click(init);
  if (expected === null) {
    assert.deepStrictEqual(p.calls, [], what);
    assert.strictEqual(event.defaultPrevented, Boolean(init.defaultPrevented), what);
  } else {
    // The arguments come from the script's own realm: compare their JSON form.
    assert.deepStrictEqual(JSON.parse(JSON.stringify(p.calls)), [['plugin:opener|open_url', {url: expected}]], what);
    assert.strictEqual(event.defaultPrevented, true, what);
  }
}

// Without the IPC object the click is left to the page.
const bare = page(false);
const event = bare.click({composedPath: () => [link('https://kelvo.io/a', '_blank')]});
assert.strictEqual(event.defaultPrevented, false);

console.log(`opener link clicks: ${cases.length + 1} cases passed`);
