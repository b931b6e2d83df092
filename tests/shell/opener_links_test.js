// Runs the opener's link-click page script against a small stand-in of a page and checks which
// clicks it hands to the opener's command and which it leaves to the web view.
// Usage: node opener_links_test.js <opener_links.js>
'use strict';
const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

// The shell fills in the command names; these stand in for them (the shell's in-process tests
// check the names it fills in).
const openCommand = 'opener.open_url';
const allowedQuery = 'shell.command_allowed';
const template = fs.readFileSync(process.argv[2], 'utf8');
const source = template.replace('@OPEN_URL_COMMAND@', openCommand)
                   .replace('@COMMAND_ALLOWED_QUERY@', allowedQuery);
assert.notStrictEqual(source, template);
assert(!source.includes('@'), 'every placeholder is filled in');

// A page whose IPC object answers the allowed-query with `allowed` (a value, or a function of the
// arguments giving a promise) and refuses the opener's command as a real refusal would.
// `ipcLater`: the IPC object appears only when the document has been parsed.
async function page({allowed = true, withIpc = true, ipcLater = false} = {}) {
  const listeners = {};
  const calls = [];
  const queries = [];
  const window = {
    addEventListener(type, listener) {
      assert(type === 'click' || type === 'DOMContentLoaded', type);
      (listeners[type] = listeners[type] || []).push(listener);
    },
  };
  const ipc = {
    invoke(command, args) {
      if (command === allowedQuery) {
        queries.push(args);
        return typeof allowed === 'function' ? allowed(args) : Promise.resolve(allowed);
      }
      calls.push([command, args]);
      return Promise.reject(new Error('refused'));  // a refusal must not surface in the page
    },
  };
  if (withIpc && !ipcLater) {
    window.__KELVO_IPC__ = ipc;
  }
  vm.runInNewContext(source, {window, URL, Promise});
  if (ipcLater) {
    window.__KELVO_IPC__ = ipc;
    for (const listener of listeners.DOMContentLoaded || []) {
      listener({});
    }
  }
  await settle();
  assert.strictEqual((listeners.click || []).length, 1);
  return {
    calls,
    queries,
    click(init) {
      const event = Object.assign(
          {button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false,
           defaultPrevented: false},
          init);
      event.preventDefault = () => { event.defaultPrevented = true; };
      listeners.click[0](event);
      return event;
    },
  };
}

function settle() {
  return new Promise((resolve) => setImmediate(resolve));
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

const blank = () => ({composedPath: () => [link('https://kelvo.io/a', '_blank')]});

function leftToTheWebView(p, event, what) {
  assert.deepStrictEqual(p.calls, [], what);
  assert.strictEqual(event.defaultPrevented, false, what);
}

async function main() {
  // The shell lets the page call the command: qualifying clicks are taken from the page.
  for (const [what, init, expected] of cases) {
    const p = await page({allowed: true});
    const event = p.click(init);
    if (expected === null) {
      assert.deepStrictEqual(p.calls, [], what);
      assert.strictEqual(event.defaultPrevented, Boolean(init.defaultPrevented), what);
    } else {
      // The arguments come from the script's own realm: compare their JSON form.
      assert.deepStrictEqual(JSON.parse(JSON.stringify(p.calls)), [[openCommand, {url: expected}]],
                             what);
      assert.strictEqual(event.defaultPrevented, true, what);
    }
    assert.deepStrictEqual(JSON.parse(JSON.stringify(p.queries)), [{command: openCommand}], what);
  }

  // As the product is configured, no page may call it: every click stays with the web view, so
  // its new-window request reaches the window's hook.
  for (const [what, init] of cases) {
    const p = await page({allowed: false});
    const event = p.click(init);
    assert.deepStrictEqual(p.calls, [], what);
    assert.strictEqual(event.defaultPrevented, Boolean(init.defaultPrevented), what);
  }

  const others = [
    ['the query is refused', {allowed: () => Promise.reject(new Error('refused'))}],
    ['the query answers something else', {allowed: 'yes'}],
    ['the query throws', {allowed: () => { throw new Error('gone'); }}],
    ['no IPC object', {withIpc: false}],
  ];
  for (const [what, options] of others) {
    const p = await page(options);
    leftToTheWebView(p, p.click(blank()), what);
  }

  // Before the answer has come, clicks stay with the web view; afterwards they are taken.
  let answer;
  const pending = await page({allowed: () => new Promise((resolve) => { answer = resolve; })});
  leftToTheWebView(pending, pending.click(blank()), 'answer pending');
  answer(true);
  await settle();
  assert.strictEqual(pending.click(blank()).defaultPrevented, true, 'answer came');
  assert.strictEqual(pending.queries.length, 1, 'asked once');

  // An IPC object defined after the script is asked once the document is parsed.
  const later = await page({allowed: true, ipcLater: true});
  assert.strictEqual(later.queries.length, 1);
  assert.strictEqual(later.click(blank()).defaultPrevented, true, 'IPC object defined later');

  console.log(`opener link clicks: ${cases.length * 2 + others.length + 2} cases passed`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
