"""The command-line tool's errors: each is one line for standard error and an exit status."""

import sys

# A zarr store whose files changed between the start of reading and the result.
STORE_CHANGED = ("{path}: the zarr store changed while it was read ({files}): the result could "
                 "mix old and new samples and is not written; run again once the store is "
                 "written")


class ToolError(Exception):
    """A problem the tool reports in one line; `status` is its exit status."""

    status = 1


class UsageError(ToolError):
    """A bad option or combination of options."""

    status = 2


class InputError(ToolError):
    """A problem with the user's input (or with writing the output)."""


def first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def warn(message):
    print(f"avgspec: note: {message}", file=sys.stderr)
