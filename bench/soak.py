#!/usr/bin/env python3
"""A working day on one kivod: call after call on every channel.

One kivod stays up for the whole run with a SIP line of CHANNELS channels
registered at kamailio on loopback and (unless --lines 0) two kivoline
modem ports. The far ends are independent fax terminals: kivosip-peer (the
fax engine's own T.38 and audio terminals) and kivoline's far fax machine.
The calls are drawn from a seeded mix:
  send      a job submitted by kivoq (or, one in eight, by kivo-mail2fax
            with a TIFF attachment) to a peer that answers as the number
            dialled; kivod may place it on any idle port, so a kivoline far
            end may take it, and those answer, are busy, do not answer or
            hang up in page 1 as their turn in the seeded list says
  receive   a peer calls kivod's line and sends; a far end whose call
            fails calls again, as a fax machine does (at most 3 calls)
over T.38 (lossless, 1 % or 5 % UDPTL loss) or G.711 (lossless), with
error correction on or off, 1 to 10 pages, at most CONCURRENT calls at once.
Every page carries its own text, so each page delivered anywhere is told
apart: it is checked pel for pel against what was sent (decoded with
libtiff, netpbm and poppler, never kivo's own decoder), and a page that
arrives twice is counted.

It prints: calls, faxes delivered at once and after retries, pages checked
pel for pel, faxes lost (a job given up, a received fax the far end sent in
full but kivod did not keep whole), pages delivered twice, the memory (RSS)
and open descriptors of kivod, kivosip and the web process at start and at
end, and kivosip's processor time per channel in a call. With --hogs N, a
phase of calls runs beside N busy loops (one per core). Status 0 when no
fax was lost, no page came twice and every page was exact; 1 otherwise; 2
for a bad argument.

Usage: bench/soak.py BUILD_DIR [-n CALLS] [-c CHANNELS] [-j CONCURRENT]
  [--lines 0|2] [--hogs N] [--seed N] [--media t38,g711] [--max-pages N]
  [--job-limit SECONDS] [--stop-after SECONDS]
(defaults: 1000 calls, 30 channels, the channels less two at once, two
kivoline ports, up to 10 pages; --stop-after takes no new call after that
time, for a run that must end by a deadline, and says so).
Every server it starts (kamailio, kivod and its children, kivoline, the
peers, the busy loops) is ended when it ends, also on failure or a signal.
KIVO_KEEP_WORK=1 keeps the work folder.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

started_processes = []  # every process started, ended at the end
process_lock = threading.Lock()
stopping = False  # once set, no process is started any more


def spawn(args, **kw):
    with process_lock:
        if stopping:
            raise RuntimeError("the run is ending")
        p = subprocess.Popen(args, **kw)
        started_processes.append(p)
    return p


def end_process(p, grace=10.0):
    if p.poll() is not None:
        return
    try:
        p.terminate()
        p.wait(grace)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    except ProcessLookupError:
        pass


def descendants(pid):
    found = []
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return found
    for c in children:
        found.append(int(c))
        found += descendants(int(c))
    return found


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


def pbm_pages_of_tiff(tiff, work):
    """The pages of a TIFF as PBM bytes, decoded by libtiff's tools."""
    split = tempfile.mkdtemp(dir=work)
    try:
        if run(["tiffsplit", tiff, split + "/p-"]).returncode != 0:
            return []
        pages = []
        for name in sorted(os.listdir(split)):
            r = run(["tifftopnm", os.path.join(split, name)])
            pages.append(r.stdout if r.returncode == 0 else b"")
        return pages
    finally:
        shutil.rmtree(split, ignore_errors=True)


def pbm_pages_of_pdf(pdf, work):
    """The page images of a PDF as PBM bytes, extracted by poppler."""
    split = tempfile.mkdtemp(dir=work)
    try:
        if run(["pdfimages", pdf, split + "/p"]).returncode != 0:
            return []
        return [open(os.path.join(split, n), "rb").read() for n in sorted(os.listdir(split))]
    finally:
        shutil.rmtree(split, ignore_errors=True)


def digest(pbm):
    return hashlib.sha256(pbm).hexdigest()


def proc_figures(pid):
    """RSS in kB and open descriptors of a process, or None when gone."""
    try:
        rss = 0
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
        return rss, len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def cpu_seconds(pid):
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


class Soak:
    def __init__(self, o):
        self.o = o
        self.build = os.path.abspath(o.build)
        self.source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.work = tempfile.mkdtemp(prefix="kivo-soak-")
        os.chmod(self.work, 0o755)
        self.lock = threading.Lock()
        self.expected = {}  # page digest -> "fax label page n"
        self.seen = {}  # page digest -> times delivered
        self.strange = []  # delivered pages that are none of those sent
        self.where = {}  # page digest -> the files it arrived in
        self.results = []  # one dict per fax
        self.peer_call_seconds = 0.0
        self.hogs = []
        self.kivod = None
        self.rng = random.Random(o.seed)
        for tool in ["kamailio", "pbmtext", "pnmpad", "pbmtog3", "g3topbm", "fax2tiff", "tiffsplit", "tifftopnm",
                     "pdfimages"]:
            if shutil.which(tool) is None:
                sys.exit(f"missing: {tool} (run tools/setup-debian)")
        for program in ["kivod", "kivoq", "kivosip", "kivo-mail2fax", "sippeer/kivosip-peer", "line/kivoline"]:
            if not os.access(os.path.join(self.build, program), os.X_OK):
                sys.exit(f"no {self.build}/{program}")
        self.peer = os.path.join(self.build, "sippeer/kivosip-peer")
        for program in ["kivod", "kivoq", "kivosip", "kivo-mail2fax"]:
            shutil.copy(os.path.join(self.build, program), self.work)
        self.kivoq = os.path.join(self.work, "kivoq")
        self.state = os.path.join(self.work, "state")
        self.env = dict(os.environ, KIVO_STATE=self.state, KIVO_LOG=os.path.join(self.work, "kivo.log"))
        # A sanitizer build keeps 256 MB of freed memory in quarantine,
        # which would hide any growth of the service's memory; a small
        # quarantine still catches a use after free of recent memory.
        asan = self.env.get("ASAN_OPTIONS", "")
        if "quarantine_size_mb" not in asan:
            self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=4"

    # -- the servers ---------------------------------------------------
    def start_kamailio(self):
        self.kamailio_port = free_port()
        cfg = open(os.path.join(self.source, "tests/fixtures/sip/kamailio.cfg")).read()
        path = os.path.join(self.work, "kamailio.cfg")
        open(path, "w").write(cfg.replace("@PORT@", str(self.kamailio_port)))
        os.makedirs(os.path.join(self.work, "kamailio-run"))
        log = open(os.path.join(self.work, "kamailio.log"), "w")
        self.kamailio = spawn(["kamailio", "-f", path, "-DD", "-E", "-Y", os.path.join(self.work, "kamailio-run")],
                              stdout=log, stderr=log)
        for _ in range(50):
            text = open(os.path.join(self.work, "kamailio.log")).read()
            if "probe_max_receive_buffer" in text or f"udp: 127.0.0.1:{self.kamailio_port}\n" in text:
                break
            if self.kamailio.poll() is not None:
                raise RuntimeError("kamailio did not start")
            time.sleep(0.1)
        time.sleep(0.3)
        self.server = f"127.0.0.1:{self.kamailio_port}"

    def start_lines(self):
        """Two kivoline ports whose far fax machines receive; each call's
        outcome from a seeded list: mostly answered, some busy, some not
        answering, a few hung up in page 1."""
        self.line_procs = []
        os.makedirs(os.path.join(self.work, "lines"))
        for name in ["a", "b"][: self.o.lines]:
            outcomes = []
            for _ in range(self.o.calls + 20):
                r = self.rng.random()
                outcomes.append("busy" if r < 0.08 else "no-answer" if r < 0.13 else
                                "hangup-in-page" if r < 0.16 else "answer")
            outcomes.append("answer")
            log = open(os.path.join(self.work, f"line-{name}.log"), "w")
            p = spawn([os.path.join(self.build, "line/kivoline"), "--keep", "--link", os.path.join(self.work, name),
                       "--receive", os.path.join(self.work, "lines", name + "-%d.tif"),
                       "--outcome", ",".join(outcomes)], stdout=log, stderr=log)
            self.line_procs.append(p)
            for _ in range(50):
                if os.path.islink(os.path.join(self.work, name)):
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError(f"kivoline did not make {name}")

    def start_kivod(self):
        base = open(os.path.join(self.source, "kivo.cfg")).read()
        base = re.sub(r"(?m)^WaitTime .*$", "WaitTime         15", base)
        self.web_port = free_port()
        extra = [f"WebListen 127.0.0.1:{self.web_port}", f"SipServer {self.server}", "SipUser 100",
                 f"SipChannels {self.o.channels}", "SipListen 127.0.0.1:0", "RetryBusy 10", "RetryNoAnswer 10",
                 "RetryFailed 10", "MaxTries 5", "MaxDials 20", "MailAllow soak@example.org", "MailUser nobody"]
        open(os.path.join(self.work, "kivo.cfg"), "w").write(base + "\n".join(extra) + "\n")
        open(os.path.join(self.work, "sip.cfg"), "w").write("SipPassword secret\n")
        os.chmod(os.path.join(self.work, "sip.cfg"), 0o640)
        args = [os.path.join(self.work, "kivod")]
        for name in ["a", "b"][: self.o.lines]:
            args += ["-l", os.path.join(self.work, name)]
        args += ["-w", "2"]
        self.kivod_log = os.path.join(self.work, "kivod.log")
        log = open(self.kivod_log, "w")
        self.kivod = spawn(args, stdout=log, stderr=log, env=self.env)
        for _ in range(300):
            if "port sip: registered" in open(self.kivod_log).read():
                break
            if self.kivod.poll() is not None:
                raise RuntimeError("kivod ended: " + open(self.kivod_log).read()[-400:])
            time.sleep(0.1)
        else:
            raise RuntimeError("kivod's SIP line did not register")
        # Receivers ready on every channel before the first call.
        time.sleep(3)

    def service_processes(self):
        """kivod, kivosip and the web process, by their command names."""
        found = {"kivod": self.kivod.pid}
        for pid in descendants(self.kivod.pid):
            try:
                name = open(f"/proc/{pid}/comm").read().strip()
            except OSError:
                continue
            if name == "kivosip" and "kivosip" not in found:
                found["kivosip"] = pid
        # The web process is a child of kivod's that holds the page's
        # listening socket.
        listing = run(["ss", "-Hltnp", f"sport = :{self.web_port}"]).stdout.decode()
        for pid in re.findall(r"pid=(\d+)", listing):
            if int(pid) != self.kivod.pid:
                found["web"] = int(pid)
        return found

    def figures(self):
        return {name: proc_figures(pid) for name, pid in self.service_processes().items()}

    def start_hogs(self, n):
        for _ in range(n):
            self.hogs.append(spawn(["sh", "-c", "while :; do :; done"]))

    def stop_hogs(self):
        for p in self.hogs:
            end_process(p, 2)
        self.hogs = []

    def shutdown(self):
        global stopping
        with process_lock:
            stopping = True
        self.stop_hogs()
        if self.kivod is not None and self.kivod.poll() is None:
            family = descendants(self.kivod.pid)
            self.kivod.terminate()
            try:
                self.kivod.wait(30)
            except subprocess.TimeoutExpired:
                for pid in [self.kivod.pid] + family:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                self.kivod.wait()
        with process_lock:
            left = list(started_processes)
        for p in left:
            end_process(p, 5)

    # -- pages -----------------------------------------------------------
    def make_pages(self, folder, label, count, expect=True):
        """COUNT fax page files (MH) in FOLDER, each showing its own text;
        their bitmaps are what must arrive when EXPECT."""
        files = []
        for n in range(1, count + 1):
            text = f"{label} page {n} of {count}"
            pbm = run(["sh", "-c", 'pbmtext -builtin fixed "$1" | pnmenlarge 3 | pnmpad -white -width 1728 -halign 0.1'
                       ' | pnmpad -white -top 40 -bottom 200', "-", text]).stdout
            fax = os.path.join(folder, f"p{n:03d}.fax")
            open(fax, "wb").write(run(["pbmtog3", "-reversebits"], input=pbm).stdout)
            if expect:
                shown = run(["g3topbm", "-reversebits", fax]).stdout
                with self.lock:
                    self.expected[digest(shown)] = f"{label} page {n}"
            files.append(fax)
        return files

    def expect_tiff(self, tiff, label):
        for n, pbm in enumerate(pbm_pages_of_tiff(tiff, self.work), 1):
            with self.lock:
                self.expected[digest(pbm)] = f"{label} page {n}"

    # -- the calls -------------------------------------------------------
    def plan(self):
        """The seeded mix of calls; those beside the busy loops (the first
        half with --hogs) are lossless, so that only the load is tried."""
        calls = []
        media = self.o.media.split(",")
        for n in range(1, self.o.calls + 1):
            r = self.rng
            m = r.choice(media)
            calls.append({
                "n": n,
                "way": "send" if r.random() < 0.5 else "receive",
                "media": m,
                "loss": r.choice([0, 1, 5]) if m == "t38" and not (self.o.hogs and n <= self.o.calls // 2) else 0,
                "ecm": r.random() < 0.5,
                "pages": r.randint(1, self.o.max_pages),
                "mail": r.random() < 0.125,
            })
        return calls

    def peer_options(self, call):
        opts = ["--t38", "accept" if call["media"] == "t38" else "refuse"]
        if call["ecm"]:
            opts.append("--ecm")
        if call["loss"]:
            opts += ["--loss", str(call["loss"]), "--seed", str(call["n"])]
        return opts

    def start_peer(self, folder, name, options):
        log = os.path.join(folder, name + ".log")
        out = open(os.path.join(folder, name + ".out"), "w")
        p = spawn([self.peer, "--server", self.server, "--listen", "127.0.0.1:0", "--timeout", "600", "-v"] + options,
                  stdout=out, stderr=open(log, "w"))
        return p, log

    def peer_result(self, folder, name):
        text = open(os.path.join(folder, name + ".out")).read()
        m = re.search(r"^result: pages (\d+), code (\d+).*?call ([0-9.]+) s", text, re.M)
        if m:
            with self.lock:
                self.peer_call_seconds += float(m.group(3))
            return int(m.group(1)), int(m.group(2))
        return 0, -1

    def submit(self, call, folder, number):
        """A job to NUMBER by kivoq, or by mail: its id, or None."""
        files = self.make_pages(folder, f"send {call['n']}", call["pages"], expect=not call["mail"])
        if not call["mail"]:
            r = run([self.kivoq, "send", "-f"] + files + [number], env=self.env)
            out = r.stdout.decode().strip()
            if r.returncode == 0 and out.isdigit():
                return out
            call["note"] = f"kivoq send: status {r.returncode}: " + r.stderr.decode(errors="replace").strip()[:160]
            return None
        # By mail: the same pages as one TIFF attachment; kivod prepares
        # them, and the job's own pages are what must arrive.
        tiff = os.path.join(folder, "mail.tif")
        run(["fax2tiff", "-1", "-L", "-A", "-R", "98", "-X", "1728", "-c", "-o", tiff] + files)
        from email.message import EmailMessage
        m = EmailMessage()
        m["From"] = "soak@example.org"
        m["To"] = f"{number}@fax.localhost"
        m["Subject"] = f"soak {call['n']}"
        m["Message-ID"] = f"<soak-{call['n']}@example.org>"
        m.set_content("pages follow\n")
        m.add_attachment(open(tiff, "rb").read(), maintype="image", subtype="tiff", filename="pages.tif")
        r = run([os.path.join(self.work, "kivo-mail2fax"), "-f", "soak@example.org", f"{number}@fax.localhost"],
                input=bytes(m), env=self.env)
        if r.returncode != 0:
            call["note"] = "mail refused: " + r.stderr.decode(errors="replace").strip()[:120]
            return None
        for _ in range(100):
            job = self.job_by_number(number)
            if job:
                return job
            time.sleep(0.2)
        return None

    def job_by_number(self, number):
        r = run([self.kivoq, "list"], env=self.env)
        for line in r.stdout.decode(errors="replace").splitlines():
            f = line.split()
            if len(f) >= 2 and f[1] == number and f[0].isdigit():
                return f[0]
        return None

    def job_show(self, job):
        return run([self.kivoq, "show", job], env=self.env).stdout.decode(errors="replace")

    def send(self, call):
        folder = os.path.join(self.work, f"call{call['n']}")
        os.makedirs(folder)
        number = f"2{call['n']:05d}"
        opts = ["--user", number] + self.peer_options(call)
        tries = 0
        peer, log = self.start_peer(folder, "far0", opts + ["--receive", os.path.join(folder, "far0.tif")])
        for _ in range(100):
            if "registered" in open(log).read():
                break
            time.sleep(0.1)
        job = self.submit(call, folder, number)
        if job is None:
            end_process(peer)
            call.update(outcome="not submitted", tries=0)
            return
        if call["mail"]:
            # The job's prepared pages are what must arrive.
            jobdir = os.path.join(self.state, "jobs", job)
            for _ in range(150):
                if os.path.isdir(jobdir) and any(n.endswith(".fax") for n in os.listdir(jobdir)):
                    break
                time.sleep(0.2)
            time.sleep(0.5)
            for name in sorted(os.listdir(jobdir)) if os.path.isdir(jobdir) else []:
                if name.endswith(".fax"):
                    shown = run(["g3topbm", "-reversebits", os.path.join(jobdir, name)]).stdout
                    with self.lock:
                        self.expected[digest(shown)] = f"send {call['n']} {name}"
        state = "?"
        deadline = time.time() + self.o.job_limit
        while time.time() < deadline and self.kivod.poll() is None:
            first = self.job_show(job).splitlines()[:1]
            state = first[0].split()[2] if first and len(first[0].split()) > 2 else "?"
            if state in ("done", "failed", "cancelled"):
                break
            if peer.poll() is not None:
                # A far end that took a call ends with it: another answers
                # the retry (under the same number).
                self.peer_result(folder, f"far{tries}")
                tries += 1
                peer, log = self.start_peer(folder, f"far{tries}",
                                            opts + ["--receive", os.path.join(folder, f"far{tries}.tif")])
            time.sleep(3)  # kivoq show costs a process start: not too often
        show = self.job_show(job)
        end_process(peer, 5)
        self.peer_result(folder, f"far{tries}")
        # Retried: more than one call placed (a busy or silent far end is
        # no try, but a dial).
        m = re.search(r"(\d+) dials", show)
        call.update(outcome=state, job=job, tries=int(m.group(1)) if m else 0, show=show.strip().splitlines())
        if state != "done":
            call["note"] = " | ".join(show.splitlines()[:4])

    def receive(self, call):
        folder = os.path.join(self.work, f"call{call['n']}")
        os.makedirs(folder)
        files = self.make_pages(folder, f"receive {call['n']}", call["pages"], expect=False)
        tiff = os.path.join(folder, "pages.tif")
        run(["fax2tiff", "-1", "-L", "-A", "-R", "98", "-X", "1728", "-c", "-o", tiff] + files)
        # What the far end sends is the TIFF as libtiff reads it.
        self.expect_tiff(tiff, f"receive {call['n']}")
        opts = ["--user", f"3{call['n']:05d}", "--to", "100", "--send", tiff] + self.peer_options(call)
        for attempt in range(1, 4):
            name = f"far{attempt}"
            peer, _ = self.start_peer(folder, name, opts)
            peer.wait()
            pages, code = self.peer_result(folder, name)
            if code == 0 and pages == call["pages"]:
                call.update(outcome="done", tries=attempt)
                return
            time.sleep(3 + self.rng.random() * 3)
        call.update(outcome="failed", tries=3, note=open(os.path.join(folder, name + ".out")).read().strip()[:160])

    def worker(self, queue):
        while True:
            with self.lock:
                if not queue or (self.o.stop_after and time.time() - self.t0 > self.o.stop_after):
                    return
                call = queue.pop(0)
            try:
                (self.send if call["way"] == "send" else self.receive)(call)
            except Exception as e:  # one call's fault is reported, not the run's end
                call.update(outcome="error", note=repr(e)[:200], tries=0)
            with self.lock:
                self.results.append(call)
                done = len(self.results)
            if done % 10 == 0 or done == len(self.plan_list):
                now = self.figures()
                memory = ", ".join(f"{k} {v[0] / 1024:.1f} MB {v[1]} fds" for k, v in sorted(now.items()) if v)
                print(f"  {done}/{len(self.plan_list)} calls, load {os.getloadavg()[0]:.1f}; {memory}", flush=True)

    def run_calls(self, calls):
        queue = list(calls)
        # Daemon threads: a signal ends the run without waiting for them.
        threads = [threading.Thread(target=self.worker, args=(queue,), daemon=True) for _ in range(self.o.concurrent)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # -- what arrived ------------------------------------------------------
    def count_deliveries(self):
        arrived = []
        for root, _, names in os.walk(self.work):
            for name in names:
                path = os.path.join(root, name)
                if re.fullmatch(r"far\d+\.tif", name) or (root.endswith("/lines") and name.endswith(".tif")):
                    arrived += [(path, p) for p in pbm_pages_of_tiff(path, self.work)]
        received = os.path.join(self.state, "received")
        for folder in sorted(os.listdir(received)) if os.path.isdir(received) else []:
            pdf = os.path.join(received, folder, "fax.pdf")
            if os.path.exists(pdf):
                arrived += [(pdf, p) for p in pbm_pages_of_pdf(pdf, self.work)]
        for path, pbm in arrived:
            d = digest(pbm)
            if d in self.expected:
                self.seen[d] = self.seen.get(d, 0) + 1
                self.where.setdefault(d, []).append(os.path.relpath(path, self.work))
            else:
                self.strange.append(os.path.relpath(path, self.work))

    def fax_complete(self, call):
        prefix = f"{call['way']} {call['n']} "
        mine = [d for d, label in self.expected.items() if label.startswith(prefix)]
        return bool(mine) and all(self.seen.get(d, 0) >= 1 for d in mine)

    def main(self):
        o = self.o
        print(f"soak: {o.calls} calls on {o.channels} SIP channels and {o.lines} kivoline ports, at most "
              f"{o.concurrent} at once, seed {o.seed}{f', {o.hogs} busy loops beside the first half' if o.hogs else ''}"
              f" (work {self.work})", flush=True)
        self.start_kamailio()
        if o.lines:
            self.start_lines()
        self.start_kivod()
        first = self.figures()
        procs = self.service_processes()
        cpu_before = cpu_seconds(procs.get("kivosip", 0)) or 0.0
        t0 = self.t0 = time.time()
        calls = self.plan_list = self.plan()
        if o.hogs:
            half = len(calls) // 2 or 1
            self.start_hogs(o.hogs)
            self.run_calls(calls[:half])
            self.stop_hogs()
            self.run_calls(calls[half:])
        else:
            self.run_calls(calls)
        wall = time.time() - t0
        time.sleep(5)  # kivod keeps the last received fax
        last = self.figures()
        cpu_after = cpu_seconds(procs.get("kivosip", 0)) or cpu_before
        self.shutdown()
        self.count_deliveries()
        return self.report(first, last, cpu_after - cpu_before, wall)

    def port_tally(self):
        """Per port, from kivod's log: faxes sent (calls delivered), calls
        that ended otherwise, faxes received, and the media of the SIP
        channels' calls."""
        tally = {}
        for line in open(self.kivod_log, errors="replace"):
            m = re.match(r"kivod: port \S*/([a-z]+\d*)(?: job \d+)?: (.*)$", line)
            if not m:
                continue
            port, what = m.groups()
            t = tally.setdefault(port, {"sent": 0, "other": 0, "received": 0, "T.38": 0, "G.711": 0})
            if what == "call ended: delivered":
                t["sent"] += 1
            elif what.startswith("call ended: "):
                t["other"] += 1
            elif re.match(r"received/\S+: \d+ pages?, received", what):
                t["received"] += 1
            elif what.startswith("SIP channel in a call over "):
                t[what.rsplit(" ", 1)[1]] += 1
        return tally

    def report(self, first, last, kivosip_cpu, wall):
        r = self.results
        done = [c for c in r if c["outcome"] == "done"]
        at_once = [c for c in done if c.get("tries", 1) <= 1]
        complete = [c for c in done if self.fax_complete(c)]
        lost = [c for c in r if c not in complete]
        # A received fax whose far end called again after a broken call
        # comes twice by the far end's doing, not kivod's: told apart.
        again = {c["n"] for c in r if c["way"] == "receive" and c.get("tries", 1) > 1}
        resent = sum(n - 1 for d, n in self.seen.items()
                     if n > 1 and self.expected[d].startswith("receive ") and int(self.expected[d].split()[1]) in again)
        twice = sum(n - 1 for n in self.seen.values() if n > 1) - resent
        exact = sum(self.seen.values())
        by = {}
        for c in r:
            key = f"{c['way']} {c['media']} loss {c['loss']} % ECM {'on' if c['ecm'] else 'off'}"
            good = c in complete
            by.setdefault(key, [0, 0])
            by[key][0] += good
            by[key][1] += 1
        if len(r) < len(self.plan_list):
            print(f"stopped after {self.o.stop_after} s: {len(r)} of the {len(self.plan_list)} calls planned")
        print(f"calls: {len(r)} faxes in {wall:.0f} s ({sum(c['way'] == 'send' for c in r)} sent, of them "
              f"{sum(c['way'] == 'send' and c['mail'] for c in r)} by mail; "
              f"{sum(c['way'] == 'receive' for c in r)} received), load at the end {os.getloadavg()[0]:.1f}")
        print(f"delivered: {len(at_once)} at once, {len(done) - len(at_once)} after retries, "
              f"{len(complete)} with every page exact")
        for key in sorted(by):
            print(f"  {key}: {by[key][0]}/{by[key][1]}")
        if self.o.hogs:
            for media in ("t38", "g711"):
                beside = [c for c in r if c["n"] <= self.o.calls // 2 and c["media"] == media]
                print(f"  beside {self.o.hogs} busy loops, lossless {media}: "
                      f"{sum(c in complete for c in beside)}/{len(beside)}")
        print(f"pages checked pel for pel: {exact} arrived exact of {len(self.expected)} sent; "
              f"{len(self.strange)} arrived that are none of those sent")
        for port, t in sorted(self.port_tally().items()):
            # A call switched to T.38 told G.711 first.
            print(f"  port {port}: {t['sent']} sent, {t['other']} calls out that ended otherwise, {t['received']} "
                  f"received" + (f"; calls over T.38 {t['T.38']}, over G.711 only {max(0, t['G.711'] - t['T.38'])}"
                                 if port.startswith("sip") else ""))
        print(f"faxes lost: {len(lost)}")
        for c in lost[:20]:
            print(f"  {c['way']} {c['n']} ({c['media']}, loss {c['loss']} %, ECM {c['ecm']}, {c['pages']} pages"
                  f"{', by mail' if c.get('mail') and c['way'] == 'send' else ''}): {c['outcome']}; {c.get('note', '')}")
            for line in c.get("show", [])[1:]:
                print(f"    {line}")
        for path in self.strange[:20]:
            print(f"  a page that is none of those sent arrived in {path}")
        print(f"pages delivered twice: {twice} (besides {resent} of received faxes whose far end called again "
              f"after a broken call)")
        for d, n in self.seen.items():
            if n > 1 and not (self.expected[d].startswith("receive ") and int(self.expected[d].split()[1]) in again):
                print(f"  {self.expected[d]} arrived {n} times: {', '.join(self.where[d])}")
        for name in ["kivod", "kivosip", "web"]:
            a, b = first.get(name), last.get(name)
            if a and b:
                print(f"{name}: RSS {a[0] / 1024:.1f} MB -> {b[0] / 1024:.1f} MB ({(b[0] - a[0]) / 1024:+.1f}), "
                      f"descriptors {a[1]} -> {b[1]}")
            else:
                print(f"{name}: not found ({a} -> {b})")
        if self.peer_call_seconds > 0:
            print(f"kivosip: {kivosip_cpu:.1f} s of processor over {self.peer_call_seconds:.0f} channel-seconds in a "
                  f"call (the far ends' call times): {kivosip_cpu * 100 / self.peer_call_seconds:.2f} % of a core per "
                  f"channel in a call")
        ok = not lost and twice == 0 and not self.strange
        if "quarantine_size_mb=4" in self.env.get("ASAN_OPTIONS", ""):
            print("(memory with ASAN_OPTIONS=quarantine_size_mb=4 for a sanitizer build)")
        print("PASS" if ok else "FAIL")
        return 0 if ok else 1


def main():
    a = argparse.ArgumentParser(description="a working day on one kivod")
    a.add_argument("build")
    a.add_argument("-n", "--calls", type=int, default=1000)
    a.add_argument("-c", "--channels", type=int, default=30)
    a.add_argument("-j", "--concurrent", type=int, default=0, help="calls at once (default: the channels less 2)")
    a.add_argument("--lines", type=int, default=2, choices=[0, 1, 2])
    a.add_argument("--hogs", type=int, default=0)
    a.add_argument("--seed", type=int, default=1)
    a.add_argument("--media", default="t38,g711")
    a.add_argument("--max-pages", type=int, default=10)
    a.add_argument("--job-limit", type=int, default=900, help="seconds a job may take")
    a.add_argument("--stop-after", type=int, default=0, help="take no new call after this many seconds")
    o = a.parse_args()
    if not 1 <= o.calls <= 100000 or not 2 <= o.channels <= 64 or not 0 <= o.hogs <= 64 \
            or not 1 <= o.max_pages <= 10 or any(m not in ("t38", "g711") for m in o.media.split(",")):
        a.error("calls 1 to 100000, channels 2 to 64, hogs 0 to 64, max pages 1 to 10, media t38 and g711")
    if o.concurrent == 0:
        o.concurrent = max(1, o.channels - 2)
    if not 1 <= o.concurrent <= o.channels:
        a.error("at most as many calls at once as channels")
    soak = Soak(o)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    status = 1
    try:
        status = soak.main()
    except (RuntimeError, OSError) as e:
        print(f"soak: {e}", file=sys.stderr)
    finally:
        soak.shutdown()
        if os.environ.get("KIVO_KEEP_WORK"):
            print(f"work kept in {soak.work}")
        else:
            shutil.rmtree(soak.work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
