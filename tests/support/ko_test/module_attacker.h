#pragma once
// A second local process that attacks named data modules, for the tests
// that show a program surviving it.  Run with python3 as
//     python3 <script> GO SECONDS NAME...
namespace ko_test {

// The attacker: waits for the file `go` (the modules are made by then),
// keeps each module's size and first bytes, then attacks one of them every
// 1-8 ms until it has run the seconds given, and leaves every module whole
// at the end.
inline constexpr const char *kModuleAttackerScript = R"PY(
import os, random, sys, time
go, seconds, names = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
paths = ['/dev/shm/' + n for n in names]
while not os.path.exists(go):
    time.sleep(0.01)
kept = {}
for p in paths:
    with open(p, 'rb') as f:
        kept[p] = (os.path.getsize(p), f.read(4096))
print('attacking', flush=True)
def write_back(p, size):
    fd = os.open(p, os.O_RDWR | os.O_CREAT, 0o777)
    os.ftruncate(fd, size)
    os.pwrite(fd, kept[p][1], 0)
    os.close(fd)
end = time.time() + seconds
while time.time() < end:
    p = random.choice(paths)
    size = kept[p][0]
    try:
        what = random.randrange(7)
        if what == 0: os.truncate(p, 0)
        elif what == 1: os.truncate(p, size // 2)
        elif what == 2: os.truncate(p, 300)
        elif what == 3: os.unlink(p)
        elif what == 4:
            if os.path.exists(p): os.unlink(p)
            write_back(p, 2 * size)
        elif what == 5:
            with open(p, 'r+b') as f: f.write(os.urandom(360))
        else: write_back(p, size)
    except OSError:
        pass
    time.sleep(random.uniform(0.001, 0.008))
for p in paths:
    write_back(p, kept[p][0])
print('done', flush=True)
)PY";

} // namespace ko_test
