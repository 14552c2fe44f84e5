"""What the kernel step's checkers read alike from a boot: the cases of the
guest's console, the kernel's own faults in it, the tool's trace listing,
and where two lists of accesses part."""
import re

# The console of a boot whose kernel faulted shows one of these.
KERNEL_FAULTS = (r"guest: kernel fault", r"Oops", r"BUG:")

# A line of `lumenio trace`'s listing: number, In/Out, port = value, xN.
LISTED = re.compile(r"^\s*\d+\s+(In|Out)\s+(0x[0-9A-F]+) = (0x[0-9A-F]+)(?: x (\d+))?\s")


def kernel_faults(text):
    """The patterns of KERNEL_FAULTS that `text` shows, in their order."""
    return [pattern for pattern in KERNEL_FAULTS if re.search(pattern, text)]


def console_cases(console_path):
    """{case: [lines printed in it]}, each case between the init script's
    "=== case NAME" and "=== end NAME" lines."""
    cases, case = {}, None
    for line in open(console_path, errors="replace"):
        line = line.rstrip("\r\n")
        if line.startswith("=== case "):
            case = line[9:].split(" ")[0]
            cases[case] = []
        elif line.startswith("=== end "):
            case = None
        elif case is not None:
            cases[case].append(line)
    return cases


def first_mismatch(got, want):
    """(index, got's item, want's item) at the first place the two lists
    differ, None past the end of the shorter one; None where they are equal."""
    for i, (g, w) in enumerate(zip(got + [None] * len(want), want + [None] * len(got))):
        if g != w:
            return i, g, w
    return None
