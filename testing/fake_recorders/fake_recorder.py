#!/usr/bin/python3
"""Stand-in for the three recorder programs, for tests.

Installed under the programs' names (cdrecord2.exe, growisofs.exe,
readcd.exe, all the same script). It keeps one disc in a state folder named
by FAKE_RECORDER_STATE:

  scanbus.txt          printed for -scanbus
  prcap/<addr>.txt     printed for dev=<addr> -prcap
  disc.json            {"kind": "none"|"cd"|"dvd", "capacity": sectors,
                        "sessions": [[start, sectors], ...],
                        "media": "rewritable"|"pseudo"|"sequential"}
                       (media: DVDs only, "rewritable" when absent)
  disc.img             the recorded bytes (2048-byte sectors)
  exit.txt             optional: "<program> <status>" lines forcing a status
  calls.txt            every command line, one per line (appended)
  progress.txt         optional: printed by a writing run in place of its
                       usual progress lines, before it reads its input

Rewritable and pseudo overwrite DVDs hold one track whose sessions are
emulated: after a session written elsewhere than at sector 0, its ISO 9660
volume descriptors (from its sector 16 through the set terminator, volume
space sizes grown by the session's start so that they cover the medium up to
the session's end) overwrite those at sector 16 of the medium, which must be
of the same types in the same order; the rest of sectors 16 to 31 stays as it
was. The start of the medium thus describes the newest session and tells
where the next one may begin, as the real program leaves it. A write at
sector 0 of such a medium keeps the sessions that the volume space at its
start still covers.

It prints what the recorder session expects and nothing it cannot back with
the state. Sizes are in 2048-byte sectors.
"""
import json
import os
import sys

SECTOR = 2048


def state_path(name):
    return os.path.join(os.environ["FAKE_RECORDER_STATE"], name)


def load_disc():
    try:
        with open(state_path("disc.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"kind": "none", "capacity": 0, "sessions": []}


def save_disc(disc):
    with open(state_path("disc.json"), "w") as f:
        json.dump(disc, f)


def next_writable(disc):
    if not disc["sessions"]:
        return 0
    start, sectors = disc["sessions"][-1]
    # a CD session costs lead-in/lead-out room; a DVD session is aligned to 16 sectors
    gap = 11400 if disc["kind"] == "cd" else 0
    end = start + sectors + gap
    return (end + 15) // 16 * 16


def write_at(start, data):
    path = state_path("disc.img")
    mode = "r+b" if os.path.exists(path) else "w+b"
    with open(path, mode) as f:
        f.seek(start * SECTOR)
        f.write(data)


EMULATION_LINES = {
    "rewritable": "Emulating multiple sessions on rewritable media\n",
    "pseudo": "Emulating multiple sessions on pseudo overwrite media\n",
    "sequential": "",
}


def emulated(disc):
    return disc["kind"] == "dvd" and disc.get("media", "rewritable") != "sequential"


def session_descriptors(data, start):
    """The ISO 9660 descriptor set of a session's image, its volume space
    sizes grown by the session's start (None when it has none)."""
    descriptors = []
    for sector in range(16, 32):
        block = data[sector * SECTOR:(sector + 1) * SECTOR]
        if len(block) < SECTOR or block[1:6] != b"CD001":
            break
        if block[0] in (1, 2):
            # The copy describes the medium from sector 0 to the session's end.
            size = int.from_bytes(block[80:84], "little") + start
            block = block[:80] + size.to_bytes(4, "little") + size.to_bytes(4, "big") + block[88:]
        descriptors.append(block)
        if block[0] == 255:
            return descriptors
    return None


def medium_start():
    try:
        with open(state_path("disc.img"), "rb") as f:
            f.seek(16 * SECTOR)
            return f.read(16 * SECTOR).ljust(16 * SECTOR, b"\0")
    except FileNotFoundError:
        return b"\0" * (16 * SECTOR)


def descriptors_match(area, descriptors):
    """The medium's start holds descriptors of the same types in the same order."""
    for i, block in enumerate(descriptors):
        old = area[i * SECTOR:(i + 1) * SECTOR]
        if old[1:6] != b"CD001" or old[0] != block[0]:
            return False
    return True


def volume_space():
    block = medium_start()[:SECTOR]
    if block[1:6] != b"CD001":
        return 0
    return int.from_bytes(block[80:84], "little")


def copy_descriptors(area, descriptors):
    """Overwrites the descriptors at the medium's start; the rest of its
    sectors 16 to 31 stays as it was."""
    joined = b"".join(descriptors)
    with open(state_path("disc.img"), "r+b") as f:
        f.seek(16 * SECTOR)
        f.write(joined + area[len(joined):])


def progress(default):
    try:
        out(open(state_path("progress.txt")).read())
    except FileNotFoundError:
        out(default)


def read_input():
    chunks = []
    while True:
        chunk = sys.stdin.buffer.read(1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    data = b"".join(chunks)
    if len(data) % SECTOR:
        data += b"\0" * (SECTOR - len(data) % SECTOR)
    return data


def forced_status(program):
    try:
        with open(state_path("exit.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[0] == program:
                    return int(parts[1])
    except FileNotFoundError:
        pass
    return None


def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def cdrecord(args):
    disc = load_disc()
    if args == ["-scanbus"]:
        try:
            out(open(state_path("scanbus.txt")).read())
        except FileNotFoundError:
            pass
        return 0
    device = args[0][4:] if args and args[0].startswith("dev=") else ""
    rest = args[1:]
    if rest == ["-prcap"]:
        try:
            out(open(state_path(os.path.join("prcap", device + ".txt"))).read())
        except FileNotFoundError:
            out("No such device\n")
            return 1
        return 0
    if rest == ["-atip"]:
        if disc["kind"] == "none":
            out("No disk / Wrong disk!\r\n")
        elif disc["kind"] == "dvd":
            out("Found DVD+RW media\r\n")
        else:
            out("ATIP info from disk:\r\n  ATIP start of lead out: %d (79:59/74)\r\n" % (disc["capacity"] + 152))
        return 0
    if rest == ["-toc"]:
        if not disc["sessions"]:
            out("cdrecord2: Cannot read TOC header\n")
            return 255
        for i, (start, sectors) in enumerate(disc["sessions"]):
            out("track:  %d lba:  %9d (%9d) 00:00:00 adr: 1 control: 4 mode: 1\r\n" % (i + 1, start, start * 4))
        start, sectors = disc["sessions"][-1]
        out("track:lout lba:  %9d (%9d) 00:00:00 adr: 1 control: 4 mode: -1\r\n" % (start + sectors, 0))
        return 0
    if rest == ["-msinfo"]:
        if not disc["sessions"]:
            out("cdrecord2: Cannot read session offset\n")
            return 255
        out("%d,%d\n" % (disc["sessions"][-1][0], next_writable(disc)))
        return 0
    if rest == ["blank=fast"]:
        disc["sessions"] = []
        if os.path.exists(state_path("disc.img")):
            os.remove(state_path("disc.img"))
        save_disc(disc)
        return 0
    if rest == ["-eject"]:
        return 0
    if rest == ["driveropts=burnfree", "-v", "-tao", "-multi", "-data", "-"]:
        progress("Turning BURN-Free on\r\n")
        data = read_input()
        start = next_writable(disc)
        sectors = len(data) // SECTOR
        if start + sectors > disc["capacity"]:
            out("cdrecord2: Data will not fit on disk\n")
            return 255
        write_at(start, data)
        disc["sessions"].append([start, sectors])
        save_disc(disc)
        if not os.path.exists(state_path("progress.txt")):
            out("Track 01: %d of %d MB written (fifo 100%%) [buf 100%%]\r\n" % (sectors // 512, sectors // 512))
        return 0
    out("cdrecord2: unknown options %s\n" % " ".join(args))
    return 64


def growisofs(args):
    disc = load_disc()
    options = [a for a in args if a.startswith("-use-the-force-luke=")]
    seek = None
    for part in (options[0].split(",") if options else []):
        if part.startswith("seek="):
            seek = int(part[5:])
    if "-dry-run" in args:
        if disc["kind"] != "dvd":
            out(":-( no DVD media\n")
            return 1
        out(EMULATION_LINES[disc.get("media", "rewritable")])
        if disc["sessions"]:
            out("Previous session start: %d\n" % disc["sessions"][-1][0])
            out("Last recorded address: %d\n" % (disc["sessions"][-1][0] + disc["sessions"][-1][1]))
        out("Next session start: %d\n" % next_writable(disc))
        out("Total disc capacity: %d\n" % (disc["capacity"] + disc["capacity"] // 999))
        return 0
    progress("")
    data = read_input()
    sectors = len(data) // SECTOR
    if "-C" in args:
        start = int(args[args.index("-C") + 1].split(",")[1])
    elif seek is not None:
        start = seek
    else:
        start = 0
        if not emulated(disc):
            disc["sessions"] = []
    if start + sectors > disc["capacity"]:
        out(":-( media is too small\n")
        return 1
    descriptors = None
    if start != 0 and emulated(disc):
        descriptors = session_descriptors(data, start)
        area = medium_start()
        if descriptors is not None and not descriptors_match(area, descriptors):
            out(":-( the session's volume descriptors differ from the medium's\n")
            return 1
    write_at(start, data)
    if descriptors is not None:
        copy_descriptors(area, descriptors)
    if start == 0 and emulated(disc):
        # The medium's start alone tells its sessions: those its volume space
        # no longer covers are gone, the others stay where they are.
        old = disc["sessions"]
        first = max(sectors, old[0][1]) if old and old[0][0] == 0 else sectors
        space = volume_space()
        disc["sessions"] = [[0, first]] + [s for s in old if s[0] >= first and s[0] + s[1] <= space]
    else:
        disc["sessions"].append([start, sectors])
    save_disc(disc)
    if not os.path.exists(state_path("progress.txt")):
        out(" %d/%d (100.0%%) @1.0x, remaining 0:00 RBU 100.0%% UBU 100.0%%\n" % (len(data), len(data)))
    return 0


def readcd(args):
    sectors = [a for a in args if a.startswith("sectors=")][0][8:]
    first, end = (int(x) for x in sectors.split("-"))
    with open(state_path("disc.img"), "rb") as f:
        f.seek(first * SECTOR)
        data = f.read((end - first) * SECTOR)
    sys.stderr.write("Read %d sectors\n" % (end - first))
    sys.stdout.buffer.write(data)
    return 0


def main():
    program = os.path.basename(sys.argv[0])
    with open(state_path("calls.txt"), "a") as f:
        f.write(" ".join([program] + sys.argv[1:]) + " ASPI_DEV=" + os.environ.get("ASPI_DEV", "") + "\n")
    forced = forced_status(program)
    if program == "cdrecord2.exe":
        status = cdrecord(sys.argv[1:])
    elif program == "growisofs.exe":
        status = growisofs(sys.argv[1:])
    elif program == "readcd.exe":
        status = readcd(sys.argv[1:])
    else:
        status = 64
    sys.exit(forced if forced is not None else status)


if __name__ == "__main__":
    main()
