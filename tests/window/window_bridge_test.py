# SPDX-License-Identifier: MIT
"""The page and the backend through the real web view, driven by WebKitWebDriver: what the page
sees of the bridge, commands that succeed and fail (inline and background), progress events from
a real upload to the device simulator (again after a quiet spell of 22 s), what the page may not
load or run, the native dialogs, and closing the window while an upload is still running."""

import http.server
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winlib  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

winlib.enter_private_network(os.path.abspath(__file__))
winlib.check_private_network()
winlib.require_tools("WebKitWebDriver", "import")
build = winlib.build_dir()
program = os.path.join(build, "bin", "velmora-console")
devsim = os.path.join(build, "bin", "velmora-devsim")
for path in (program, devsim):
    if not os.path.exists(path):
        winlib.skip("%s is not built" % os.path.basename(path))
START = "velmora://app/index.html"
failures = []


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message)
    if not condition:
        failures.append(message)


# Runs a page expression that yields a promise and reports how it settled, with the type of
# the value as the page saw it.
SETTLE = """
const done = arguments[arguments.length - 1];
Promise.resolve().then(() => (%s)).then(
  (v) => done({ ok: true, value: v, type: typeof v }),
  (e) => done({ ok: false, value: e instanceof Error ? 'Error: ' + e.message : e, type: typeof e }));
"""


def settle(driver, expression):
    return driver.execute_async(SETTLE % expression)


class Recorder(http.server.BaseHTTPRequestHandler):
    """A web server on loopback that must never be reached by the window."""
    hits = []

    def do_GET(self):  # noqa: N802
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<script>document.title='foreign'</script>foreign")

    def log_message(self, *args):
        pass


def dialog_windows(desktop, name, exclude=()):
    r = desktop.x("xdotool", "search", "--onlyvisible", "--name", name)
    return [w for w in r.stdout.split() if w not in exclude]


def wait_dialog(desktop, name, exclude=(), timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = dialog_windows(desktop, name, exclude)
        if found:
            return found[0]
        time.sleep(0.2)
    return None


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except Exception as e:  # reported by the caller
            box["error"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


desktop = winlib.Desktop()
out_dir = os.path.join(build, "window-test")
os.makedirs(out_dir, exist_ok=True)
status_file = os.path.join(desktop.scratch, "status")
wrapper = os.path.join(desktop.scratch, "velmora-console-wrapper")
with open(wrapper, "w") as f:
    # WebKitWebDriver starts the program itself; the wrapper keeps its exit status for the test.
    # File names are taken as Latin-1, so that the file chooser turns a typed "é" into the byte
    # 0xE9: a path that is not UTF-8, as an operator meets it with files from an older system.
    f.write('#!/bin/sh\nG_FILENAME_ENCODING=ISO-8859-1 "%s" "$@"\necho $? > "%s"\n' % (program, status_file))
os.chmod(wrapper, 0o755)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
threading.Thread(target=server.serve_forever, daemon=True).start()
foreign = "http://127.0.0.1:%d" % server.server_address[1]

storage = os.path.join(desktop.scratch, "device-storage")
os.makedirs(storage)
device = desktop.start([devsim, "--address", "127.0.0.1", "--storage", storage, "--exit-with-parent"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
held = desktop.start([devsim, "--address", "127.0.0.2", "--no-final-reply", "--exit-with-parent"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
upload = os.path.join(desktop.scratch, "clip.bin")
with open(upload, "wb") as f:
    f.write(os.urandom(3 * 1024 * 1024 + 17))

driver = None
try:
    driver = Driver(desktop, wrapper, args=["--automation"])
    driver.navigate(START)
    main_window = desktop.wait_for_window()
    check(main_window is not None, "the program started by WebKitWebDriver shows its window")
    check(driver.url() == START, "the page is served from the program's own scheme: %s" % driver.url())
    # WebKitWebDriver answers the navigation once the markup is parsed; the page's modules run
    # after their files have loaded, so what the page does is read once its entry module says so.
    deadline = time.time() + 30
    while time.time() < deadline and driver.execute("return document.documentElement.dataset.modules || null;") != "loaded":
        time.sleep(0.05)

    # ------------------------------------------------------------ what the page sees
    shape = driver.execute("""
      const v = window.velmora;
      return { keys: Object.keys(v).sort(), dialog: Object.keys(v.dialog).sort(),
               frozen: Object.isFrozen(v) && Object.isFrozen(v.dialog),
               replaced: (() => { try { window.velmora = null; } catch (e) {} return window.velmora === v; })(),
               title: document.title };""")
    check(shape["keys"] == ["dialog", "invoke", "kindOf", "listen"] and shape["dialog"] == ["confirm", "open"],
          "window.velmora offers invoke, kindOf, listen, dialog.open and dialog.confirm only: %s" % shape)
    check(shape["frozen"] and shape["replaced"], "the bridge object cannot be altered or replaced")
    check(shape["title"] == "Velmora Console v1.1.0", "the page's script ran: %s" % shape["title"])
    check(winlib.TITLE in desktop.window_titles() and "Velmora Console v1.1.0" not in desktop.window_titles(),
          "the window keeps its own title: %s" % desktop.window_titles())

    # ------------------------------------------------------------ the embedded files as served
    served = driver.execute_async("""
      const done = arguments[0];
      const ask = (path) => fetch(path).then((r) => r.text().then((t) => ({ status: r.status,
          type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy'), size: t.length })),
          (e) => ({ error: String(e) }));
      Promise.all(['velmora://app/', 'velmora://app/assets/app.js', 'velmora://app/assets/app.css',
                   'velmora://app/nope.js', 'velmora://app/shell/bridge.js'].map(ask)).then(done);""")
    root, script, style, missing, private = served
    check(root.get("status") == 200 and root.get("type") == "text/html; charset=utf-8" and root.get("size", 0) > 1000,
          "the page's markup is served as text/html: %s %s" % (root.get("status"), root.get("type")))
    check(script.get("type") == "text/javascript; charset=utf-8" and style.get("type") == "text/css; charset=utf-8",
          "script and style sheet carry their types: %s %s" % (script.get("type"), style.get("type")))
    check(all((r.get("csp") or "").startswith("default-src velmora:") for r in (root, script, missing)),
          "every response carries the content security policy")
    check(missing.get("status") == 404 and private.get("status") == 404,
          "unknown paths (and the shell's own files) answer 404: %s %s" % (missing.get("status"), private.get("status")))

    # ------------------------------------------------------------ the page's modules
    # Every script of the page but the generated version.js is an ES module, loaded over the
    # program's own scheme with a type module scripts accept. The entry module marks the page
    # only after every module it imports (and theirs) loaded and ran; each module file, the
    # generated settings table, event names and vocabulary included, is embedded and imports on its own as well.
    modules = sorted(f for f in os.listdir(os.path.join(winlib.source_dir(), "page", "assets")) if f.endswith(".js"))
    modules += ["settings-table.js", "events.js", "vocabulary.js", "device-fields.js"]
    loaded = driver.execute_async("""
      const [names, done] = arguments;
      const url = (name) => 'velmora://app/assets/' + name;
      const scripts = [...document.scripts].map((s) => ({ src: s.getAttribute('src'), type: s.type }));
      const lines = [...document.querySelectorAll('#log-content .log-line')];
      const page = { mark: document.documentElement.dataset.modules || null, scripts,
                     loadedLine: lines.some((l) => l.textContent.endsWith('Velmora Console 前端加载完成')),
                     errors: lines.filter((l) => l.classList.contains('error')).map((l) => l.textContent) };
      Promise.all(names.map((name) => fetch(url(name)).then((r) => ({ name, status: r.status,
          type: r.headers.get('Content-Type'), csp: r.headers.get('Content-Security-Policy') }))))
        .then((served) => Promise.all(names.map((name) => import(url(name)).then(
            (m) => ({ name, exports: Object.keys(m).length }), (e) => ({ name, error: String(e) }))))
          .then((imported) => done({ page, served, imported })),
          (e) => done({ page, error: String(e) }));""", modules)
    page = loaded["page"]
    check(page["mark"] == "loaded" and page["loadedLine"] and page["errors"] == [],
          "every module of the page loaded and ran, and the log shows no error: %s" % page)
    check(page["scripts"] == [{"src": "assets/version.js", "type": ""}, {"src": "assets/app.js", "type": "module"}],
          "the page loads version.js as a classic script and its entry as a module: %s" % page["scripts"])
    def served_as_module(m):
        return (m["status"] == 200 and m["type"] == "text/javascript; charset=utf-8" and
                (m["csp"] or "").startswith("default-src velmora:"))
    served_modules = loaded.get("served", [])
    check(len(served_modules) == len(modules) and all(served_as_module(m) for m in served_modules),
          "each of the %d modules is embedded and served as JavaScript under the policy: %s" %
          (len(modules), loaded.get("error") or [m for m in served_modules if not served_as_module(m)]))
    imported = loaded.get("imported", [])
    # Each module but the entry exports what the others import.
    not_imported = [m for m in imported if "error" in m or (m["exports"] == 0 and m["name"] != "app.js")]
    check(len(imported) == len(modules) and not_imported == [],
          "each module imports over the scheme on its own: %s" % (loaded.get("error") or not_imported))

    # ------------------------------------------------------------ commands through the bridge
    r = settle(driver, "velmora.invoke('nope', {})")
    check(r == {"ok": False, "value": "Command nope not found", "type": "string"},
          "an unknown command rejects with a plain string: %s" % r)
    # The kind of a failure, read beside the rejected text: the page tells a cancellation (or a
    # wrong argument) apart by it, never by the text.
    kinds = driver.execute_async("""
      const done = arguments[0];
      const calls = [velmora.invoke('nope', {}), velmora.invoke('send_tcp_command', { ip: 'x', cmdJson: '{}' }),
                     velmora.invoke('cancel_job', { jobId: 'none' }), velmora.invoke('list_snapshots', {})];
      Promise.allSettled(calls).then(() => done(calls.map((c) => velmora.kindOf(c))));""")
    check(kinds == ["not_found", "invalid_argument", "not_found", None],
          "kindOf names each failure's kind, and none for a success: %s" % kinds)
    r = settle(driver, "velmora.invoke('load_snapshot', { filename: 'x' })")
    check(r == {"ok": False, "value": "快照文件不存在：x", "type": "string"}, "load_snapshot of a missing file: %s" % r)
    r = settle(driver, "velmora.invoke('send_tcp_command', { ip: 5, cmdJson: '{}', prefix: 'x' })")
    check(not r["ok"] and r["type"] == "string" and
          r["value"].startswith("invalid args `ip` for command `send_tcp_command`: invalid type: "),
          "a wrong argument type is refused by the bridge: %s" % r)
    r = settle(driver, """velmora.invoke('slice_video', { inputPath: '/nonexistent.mp4', prefix: '', group: 1,
        rows: 2.5, cols: 2, blendPct: 20, outWidth: 1920, outHeight: 1080 })""")
    check(not r["ok"] and r["type"] == "string" and r["value"].startswith("invalid args `rows` for command `slice_video`"),
          "a background command's argument error arrives as a rejection: %s" % r)
    snapshots = os.path.join(desktop.home, ".local", "share", "com.velmora.console", "snapshots")
    r = settle(driver, """velmora.invoke('save_snapshot', { groupId: 3, matrixRows: 1, matrixCols: 2, devices: [
        { ip: '127.0.0.1', row: 1, col: 1, blend_pct: 20, enable_feather: true, show_red_zone: false,
          color_r: 1, color_g: 1, color_b: 1, brightness: 1, gamma: 2.2 }] })""")
    saved = sorted(os.listdir(snapshots)) if os.path.isdir(snapshots) else []
    check(r["ok"] and r["type"] == "string" and len(saved) == 1 and saved[0] in r["value"],
          "save_snapshot resolves with its message and writes the file: %s %s" % (r, saved))
    if saved:
        r = settle(driver, "velmora.invoke('load_snapshot', { filename: %s })" % json.dumps(saved[0]))
        check(r["ok"] and r["type"] == "object" and r["value"]["group_id"] == 3,
              "load_snapshot resolves with the record as an object: %s" % r)

    # ------------------------------------------------------------ events from a background upload
    r = driver.execute_async("""
      const [path, done] = arguments;
      const seen = [], other = [];
      Promise.all([velmora.listen('upload-progress', (e) => seen.push(e)),
                   velmora.listen('upload-progress', (e) => other.push(e)),
                   velmora.listen('slice-progress', (e) => other.push(e))]).then(([stop, stopOther, stopSlice]) => {
        stopOther(); stopSlice();
        velmora.invoke('send_file_to_device', { ip: '127.0.0.1', filePath: path }).then(
          (v) => setTimeout(() => done({ ok: true, value: v, seen, other,
              status: document.getElementById('upload-status').textContent }), 500),
          (e) => done({ ok: false, value: e, seen, other }));
      });""", upload)
    events = r.get("seen", [])
    check(r["ok"] and isinstance(r["value"], str), "send_file_to_device resolves with a text: %s" % r.get("value"))
    check(len(events) >= 1, "upload-progress events reached the listener (%d)" % len(events))
    size = os.path.getsize(upload)
    if events:
        shapes_ok = all(set(e) == {"event", "id", "payload"} and e["event"] == "upload-progress" and
                        set(e["payload"]) == {"current", "message", "total"} and e["payload"]["total"] == size
                        for e in events)
        check(shapes_ok, "each record is { event, id, payload } with current, message, total: %s" % events[0])
        currents = [e["payload"]["current"] for e in events]
        check(currents == sorted(currents) and currents[-1] == size,
              "events arrive in order and end at the file size: %s" % currents[-5:])
        # An upload the page did not name has no row of its own: the status line shows it.
        check(r.get("status") == events[-1]["payload"]["message"],
              "the page's own listener showed the progress: %r" % r.get("status"))
    check(r.get("other") == [], "an ended subscription receives nothing: %d" % len(r.get("other", [])))
    stored = os.path.join(storage, os.path.basename(upload))
    check(os.path.exists(stored) and os.path.getsize(stored) == size, "the device stored the whole file")

    # ------------------------------------------------------------ an event after a quiet spell
    # The page's event request waits for as long as nothing happens. WebKit lets go of the
    # script context it read a request in once no message came for some seconds (10 to 20); the
    # answer to the waiting request must not depend on that context: made in it, the answer
    # dropped its last reference and tore down a JavaScriptCore VM from inside the bridge, which
    # the sanitizer build stops at ("invalid vptr" in JSC::VM::~VM under PendingReply::answer).
    quiet = os.path.join(desktop.scratch, "after-quiet.bin")
    with open(quiet, "wb") as f:
        f.write(os.urandom(256 * 1024))
    time.sleep(22)
    r = driver.execute_async("""
      const [path, done] = arguments;
      const seen = [];
      velmora.listen('upload-progress', (e) => seen.push(e)).then((stop) =>
        velmora.invoke('send_file_to_device', { ip: '127.0.0.1', filePath: path }).then(
          (v) => setTimeout(() => { stop(); done({ ok: true, value: v, seen: seen.length }); }, 500),
          (e) => { stop(); done({ ok: false, value: e, seen: seen.length }); }));""", quiet)
    check(r["ok"] and r["seen"] >= 1,
          "after 22 s without a page request the upload's events and answer arrive: %s" % r)

    # ------------------------------------------------------------ what the page may not do
    r = driver.execute_async("""
      const done = arguments[0];
      let violated = null;
      document.addEventListener('securitypolicyviolation', (e) => { violated = e.violatedDirective; });
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true;';
      document.head.appendChild(s);
      setTimeout(() => done({ ran: window.inlineRan === true, violated }), 500);""")
    check(r["ran"] is False and (r["violated"] or "").startswith("script-src"),
          "the policy blocks an inline script: %s" % r)
    r = driver.execute_async("""
      const [base, done] = arguments;
      const results = {};
      fetch(base + '/fetch').then(() => { results.fetch = 'loaded'; }, () => { results.fetch = 'blocked'; });
      const frame = document.createElement('iframe'); frame.src = base + '/frame'; document.body.appendChild(frame);
      const img = new Image(); img.src = base + '/img.png'; document.body.appendChild(img);
      results.popup = window.open(base + '/popup') === null ? 'refused' : 'opened';
      setTimeout(() => done(results), 1500);""", foreign)
    check(r.get("fetch") == "blocked" and r.get("popup") == "refused", "fetch and pop-ups to another origin fail: %s" % r)
    driver.execute("location.href = arguments[0] + '/navigate';", foreign)
    time.sleep(2)
    check(driver.url() == START, "a navigation to another origin is refused: %s" % driver.url())
    check(desktop.window_titles().count(winlib.TITLE) == 1, "no second window: %s" % desktop.window_titles())
    check(Recorder.hits == [], "nothing reached the foreign server: %s" % Recorder.hits)

    # ------------------------------------------------------------ frames and empty documents
    # The handler lives in the bridge's own script world: neither the page's world nor any frame
    # the page creates (about:blank, srcdoc) can post to it, and a frame's document has no relay.
    r = driver.execute_async("""
      const done = arguments[0];
      const handlerOf = (w) => { try { return w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.velmora; }
                                 catch (e) { return undefined; } };
      const blank = document.createElement('iframe');
      document.body.appendChild(blank);
      const srcdoc = document.createElement('iframe');
      srcdoc.srcdoc = '<p>frame</p>';
      document.body.appendChild(srcdoc);
      setTimeout(() => {
        const result = { page: typeof handlerOf(window) };
        const tries = [];
        for (const [name, frame] of [['blank', blank], ['srcdoc', srcdoc]]) {
          const w = frame.contentWindow, d = frame.contentDocument;
          result[name] = { handler: typeof handlerOf(w), bridge: typeof w.velmora, answers: [] };
          const h = handlerOf(w);
          if (h) tries.push(h.postMessage(JSON.stringify(['invoke', 'nope', '{}'])).then(
              (t) => result[name].answers.push(String(t)), (e) => result[name].answers.push('rejected: ' + e)));
          // The relay's events, sent to the frame's own document, reach nobody.
          d.addEventListener('velmora-bridge-answer', (e) => result[name].answers.push(String(e.detail)));
          d.dispatchEvent(new w.CustomEvent('velmora-bridge-request',
              { detail: JSON.stringify({ id: 1, request: JSON.stringify(['invoke', 'nope', '{}']) }) }));
        }
        Promise.all(tries).then(() => setTimeout(() => done(result), 1000));
      }, 500);""")
    check(r.get("page") == "undefined", "the page's own world has no message handler: %s" % r)
    for name in ("blank", "srcdoc"):
        f = r.get(name, {})
        check(f.get("handler") == "undefined" and f.get("bridge") == "undefined" and f.get("answers") == [],
              "a %s frame created by the page gets no handler, no bridge and no answer: %s" % (name, f))
    r = settle(driver, "velmora.invoke('nope', {})")
    check(r == {"ok": False, "value": "Command nope not found", "type": "string"},
          "the page itself still gets answers: %s" % r)

    # A top-level empty document would leave the window blank with no way back: refused, and the
    # page stays as it was.
    for how in ("location.href = 'about:blank';", "location.replace('about:blank');",
                "window.open('about:blank', '_self');"):
        driver.execute("window.__stayed = 'yes'; " + how)
        time.sleep(1.5)
        stayed = driver.execute("return [location.href, window.__stayed === 'yes'];")
        check(stayed == [START, True], "%s is refused, the page stays: %s" % (how, stayed))

    # ------------------------------------------------------------ texts that cannot be carried whole
    # A request part with U+0000 or an unpaired surrogate is refused; a confirmation never shows
    # less than the text it was asked to show.
    for text in ("确定删除 keep.mp4\\u0000evil？", "确定删除 keep\\ud800.mp4？", "确定删除 keep\\udc00.mp4？"):
        r = driver.execute_async("""
          const [text, done] = arguments;
          const t = setTimeout(() => done({ pending: true }), 3000);
          velmora.dialog.confirm(JSON.parse('"' + text + '"')).then(
            (v) => { clearTimeout(t); done({ ok: true, value: v }); },
            (e) => { clearTimeout(t); done({ ok: false, value: e, type: typeof e }); });""", text)
        shown = dialog_windows(desktop, "^Velmora Console$", exclude=(main_window,))
        for w in shown:  # the fault: a dialog with the cut message; answer it so the test goes on
            desktop.x("xdotool", "windowactivate", "--sync", w)
            desktop.x("xdotool", "key", "--clearmodifiers", "Escape")
        check(r == {"ok": False, "value": "malformed bridge request", "type": "string"} and not shown,
              "confirm(%s) is refused without a dialog: %s %s" % (text, r, shown))
    for name, expected in (("nope\\u0000x", "malformed bridge request"),
                           ("nope\\udfff", "malformed bridge request"),
                           ("😀\\\"\\n", 'Command 😀"\n not found')):
        r = settle(driver, "velmora.invoke('%s', {})" % name)
        check(r == {"ok": False, "value": expected, "type": "string"},
              "command name %s: %s" % (name, r))

    # ------------------------------------------------------------ native dialogs
    def confirm_with(key, shot=None):
        t, box = in_thread(lambda: settle(driver, "velmora.dialog.confirm('确定删除 a.mp4？')"))
        dialog = wait_dialog(desktop, "^Velmora Console$", exclude=(main_window,))
        if dialog is None:
            t.join(130)
            return None, box
        time.sleep(0.5)
        if shot:
            desktop.screenshot(shot)
        desktop.x("xdotool", "windowactivate", "--sync", dialog)
        desktop.x("xdotool", "key", "--clearmodifiers", key)
        t.join(30)
        return dialog, box

    confirm_shot = os.path.join(out_dir, "confirm.png")
    dialog, box = confirm_with("Return", confirm_shot)
    check(dialog is not None, "dialog.confirm shows a native dialog (screenshot %s)" % confirm_shot)
    check(box.get("value") == {"ok": True, "value": True, "type": "boolean"}, "accepting resolves true: %s" % box)
    dialog, box = confirm_with("Escape")
    check(box.get("value") == {"ok": True, "value": False, "type": "boolean"}, "cancelling resolves false: %s" % box)

    pick = os.path.join(desktop.scratch, "picked", "Snapshot.JSON")
    os.makedirs(os.path.dirname(pick))
    with open(pick, "w") as f:
        f.write("{}")

    def open_with(typed):
        t, box = in_thread(lambda: settle(
            driver, "velmora.dialog.open({ multiple: false, filters: [{ name: 'Snapshot Files', extensions: ['json'] }] })"))
        dialog = wait_dialog(desktop, "^选择文件$")
        if dialog is None:
            t.join(130)
            return None, box
        time.sleep(0.5)
        desktop.x("xdotool", "windowactivate", "--sync", dialog)
        if typed:
            desktop.x("xdotool", "type", "/")
            time.sleep(0.5)
            desktop.type_text(typed[1:])
            time.sleep(0.5)
            desktop.x("xdotool", "key", "Return")
        else:
            desktop.x("xdotool", "key", "Escape")
        t.join(30)
        return dialog, box

    dialog, box = open_with(pick)
    check(dialog is not None, "dialog.open shows the native file chooser")
    check(box.get("value") == {"ok": True, "value": pick, "type": "string"}, "choosing a file resolves its path: %s" % box)
    dialog, box = open_with(None)
    check(box.get("value") == {"ok": True, "value": None, "type": "object"}, "cancelling resolves null: %s" % box)
    latin1 = os.path.join(desktop.scratch, "picked", "show\u00e9.json")
    with open(os.fsencode(latin1).replace("\u00e9".encode(), b"\xe9"), "w") as f:
        f.write("{}")
    dialog, box = open_with(latin1)
    shown = latin1.replace("\u00e9", "\ufffd")
    check(box.get("value") == {"ok": False, "type": "string", "value": "所选文件的路径不是有效的 UTF-8 文本：" + shown +
                               "。请把文件（或其所在文件夹）改成有效的 UTF-8 名称后重试。"},
          "a path that is not UTF-8 rejects with a message naming the problem: %s" % box)
    r = settle(driver, "velmora.dialog.open({ filters: 'all' })")
    check(not r["ok"] and r["type"] == "string" and r["value"].startswith("invalid dialog options"),
          "bad dialog options reject with a text: %s" % r)

    # ------------------------------------------------------------ closing during an upload
    # The held device never confirms, so the upload runs until it is cancelled. Closing asks
    # first; choosing to close (Alt+Q) ends the program with status 0, the upload cancelled.
    driver.execute("velmora.invoke('send_file_to_device', { ip: '127.0.0.2', filePath: arguments[0] }); return 1;", upload)
    time.sleep(2)
    desktop.x("wmctrl", "-c", winlib.TITLE)
    question = wait_dialog(desktop, "^Velmora Console$", exclude=(main_window,))
    check(question is not None, "closing the window during an upload asks first")
    check(not os.path.exists(status_file), "the program runs on while the question is open")
    if question is not None:
        question_shot = os.path.join(out_dir, "close-question.png")
        desktop.screenshot(question_shot)
        desktop.x("xdotool", "windowactivate", "--sync", question)
        desktop.x("xdotool", "key", "--clearmodifiers", "alt+q")
    deadline = time.time() + 15
    while time.time() < deadline and not os.path.exists(status_file):
        time.sleep(0.1)
    status = open(status_file).read().strip() if os.path.exists(status_file) else None
    check(status == "0", "choosing to close ends the program with status 0 (%s)" % status)
except WebDriverError as e:
    check(False, "WebDriver: %s" % e)
finally:
    if driver is not None:
        driver.quit()
    server.shutdown()
    desktop.close()

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all checks passed")
