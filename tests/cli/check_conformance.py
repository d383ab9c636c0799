#!/usr/bin/env python3
"""The codec against the property-list peers' conformance record.

Copies the comparison kit into a work folder (the kit itself may be read-only), adds our peer
driver as peers.d/ours, runs `tools/conformance.py check ours`, and judges every file of its
results-ours.tsv:

- ours never crashes, hangs, or breaks the driver contract;
- where the record (plistlib) accepts a value with a tagged form, ours accepts it and reads the
  same value, and what ours writes as XML and as binary reads back as that value;
- where the record rejects a file, ours rejects it too;
- where the record accepts a value that has no tagged form (a reference cycle, a non-string key),
  ours rejects the file.

A difference passes only when conformance-allowlist.tsv names its file and aspect with a reason:
the places where we are deliberately stricter or more exact than the record. Exit status 1 with
the list of the files where we differ wrongly.
"""

import argparse
import csv
import os
import shutil
import stat
import subprocess
import sys

OURS = "#!/bin/sh\n# Our codec, through the peer driver the build made.\nexec \"$OURS_PLIST_DRIVER\" \"$@\"\n"
KEEP = {"corpus", "build"}  # generated in the work copy; kept between runs
FATAL = ("crash", "timeout", "bad-exit", "bad-output")


def copy_kit(kit, work):
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(kit):
        if name in KEEP or name.startswith("results"):
            continue
        src, dst = os.path.join(kit, name), os.path.join(work, name)
        if os.path.isdir(dst) and not os.path.islink(dst):
            shutil.rmtree(dst)
        elif os.path.lexists(dst):
            os.remove(dst)
        if os.path.isdir(src):
            shutil.copytree(src, dst)
        else:
            shutil.copy2(src, dst)
    for dirpath, dirnames, filenames in os.walk(work):  # the kit's files may be read-only
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.chmod(p, os.stat(p).st_mode | stat.S_IWUSR)
    ours = os.path.join(work, "peers.d", "ours")
    with open(ours, "w") as f:
        f.write(OURS)
    os.chmod(ours, 0o755)


def corpus_current(work):
    manifest = os.path.join(work, "corpus", "MANIFEST.tsv")
    if not os.path.exists(manifest):
        return False
    for row in open(manifest).read().splitlines()[1:]:
        fields = row.split("\t")
        path = os.path.join(work, "corpus", fields[0])
        if not os.path.exists(path) or os.path.getsize(path) != int(fields[3]):
            return False
    return True


def load_allowlist(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) != 3 or not parts[2].strip():
                sys.exit("%s:%d: want FILE<TAB>ASPECT<TAB>REASON" % (path, lineno))
            allowed[(parts[0], parts[1])] = parts[2]
    return allowed


def text_form_agrees(work, row, env):
    """True when the file is in the old text form (which the record's peer cannot read), the
    kit's own text-form reader reads it, and it reads the same value as ours."""
    sys.path.insert(0, os.path.join(work, "tools"))
    import openstep  # noqa: E402  (the kit's strict reader of the text form)
    import tagged  # noqa: E402
    path = os.path.join(work, "conformance", row["file"])
    try:
        with open(path, "rb") as f:
            theirs = tagged.normalise(tagged.render(openstep.loads(f.read())))
    except Exception:
        return False
    canon = subprocess.run([os.path.join(work, "peers.d", "ours"), "canon", "openstep", path],
                           env=env, capture_output=True, timeout=60)
    if canon.returncode != 0:
        return False
    ours = tagged.normalise(tagged.loads(canon.stdout.decode("utf-8", "surrogateescape")))
    return tagged.first_difference(theirs, ours) is None


def problems(row, work, env):
    """(aspect, what) for every way this row departs from the record."""
    expected, peer = row["expected"], row["peer"]
    if peer.startswith(FATAL):
        return [("fatal", "%s: %s" % (peer, row["detail"]))]
    out = []
    if peer == "unsupported":
        out.append(("unsupported", "the driver said it cannot read this form"))
    elif expected == "accept-unrenderable":
        if peer != "reject":
            out.append(("accept", "accepted a value without a tagged form (the record notes a cycle or "
                                  "a non-string key), which must be rejected"))
    elif expected == "reject" and peer != "reject":
        if not text_form_agrees(work, row, env):
            out.append(("accept", "accepted what the record rejects"))
    elif expected == "accept" and peer != "accept":
        out.append(("reject", "rejected what the record accepts: %s" % row["detail"]))
    elif row["read"] == "differs":
        out.append(("read", row["detail"]))
    for aspect in ("write_xml", "write_binary"):
        if row[aspect] in ("differs", "fail"):
            out.append((aspect, row["detail"]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kit", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--driver", required=True)
    ap.add_argument("--allow", required=True)
    args = ap.parse_args()

    if not os.path.exists(os.path.join(args.kit, "tools", "conformance.py")):
        print("no peer kit at %s: skipped" % args.kit)
        return 77
    copy_kit(args.kit, args.work)
    python = sys.executable
    if not corpus_current(args.work):
        print("generating the kit's corpus", flush=True)
        subprocess.run([python, "tools/gen_corpus.py"], cwd=args.work, check=True,
                       stdout=subprocess.DEVNULL)
    env = dict(os.environ, OURS_PLIST_DRIVER=os.path.abspath(args.driver), PYTHON=python)
    check = subprocess.run([python, "tools/conformance.py", "check", "ours"], cwd=args.work,
                           env=env, capture_output=True, text=True)
    sys.stdout.write(check.stdout)
    sys.stderr.write(check.stderr)
    if check.returncode != 0:
        print("conformance.py check failed (exit %d): the driver broke its contract"
              % check.returncode)
        return 1

    allowed = load_allowlist(args.allow)
    used = set()
    wrong = []
    with open(os.path.join(args.work, "conformance", "results-ours.tsv"), encoding="utf-8") as f:
        for row in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE):
            for aspect, what in problems(row, args.work, env):
                key = (row["file"], aspect)
                if aspect != "fatal" and key in allowed:
                    used.add(key)
                    continue
                wrong.append("%s [%s]: %s" % (row["file"], aspect, what[:300]))
    for key in sorted(set(allowed) - used):
        print("note: allow-list entry no longer needed: %s [%s]" % key)
    print("allowed differences: %d" % len(used))
    if wrong:
        print("files where ours differs from the record without a reason (%d):" % len(wrong))
        for line in wrong:
            print("  " + line)
        return 1
    print("conformance: pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
