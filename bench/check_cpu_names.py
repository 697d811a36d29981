# Which CPU check --cpu names on every image of corpora cut by the model scripts:
# right, wrong, or none, apart for images of code and of no code (doc/benchmarks.md).
import json, subprocess, sys, collections
exe = sys.argv[1]
for d in sys.argv[2:]:
    rows = collections.Counter(); wrong = []
    for line in open(d + "/corpus.txt"):
        name, cpu = line.split()[:2]
        j = json.loads(subprocess.run([exe, "check", "--cpu", "--json", d + "/" + name], capture_output=True, text=True).stdout)["files"][0]["cpu"]
        got = j["name"]
        base = cpu if cpu in ("none",) else cpu
        code = not any(cpu.startswith(k) for k in ("graphics", "table", "compressed", "none", "hppa", "s390", "alpha", "powerpc-mostly"))
        if got is None: rows[(code, "not named")] += 1
        elif code and (got == cpu): rows[(code, "named right")] += 1
        else:
            rows[(code, "named WRONG")] += 1; wrong.append((name, cpu, got))
    print(d, dict(rows), wrong)
