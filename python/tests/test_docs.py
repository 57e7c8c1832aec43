"""The pages: every relative link and #anchor in README.md and docs/*.md resolves as GitHub resolves
it, and every Python block in docs/*.md runs against a virtual arm of its own."""

import pathlib
import re
from dataclasses import dataclass
from urllib.parse import unquote

import pytest
from movrek_testing.arms import controlled

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# Pages linked from README that are being written beside these ones. Links to them are checked once
# they are here; the test below fails as soon as one arrives, so that it leaves this set.

# The arms a block may use without making them: connected, in a control session, joints in MIT mode.
ARM_NAMES = ("arm", "leader", "follower")

FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->$")


@dataclass
class Block:
    language: str
    line: int  # of the opening fence, from 1
    code: str
    comment_above: str  # the last non-blank line before the fence


def split_page(text: str) -> tuple[list[tuple[int, str]], list[Block]]:
    """The lines outside fenced blocks (with their numbers), and the fenced blocks."""
    prose, blocks = [], []
    fence, above = None, ""
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            block = Block(opening.group(2).lower(), number, "", above)
            body = []
        elif fence is not None and line.strip().startswith(fence) and not line.strip().strip(fence[0]):
            block.code = "\n".join(body) + "\n"
            blocks.append(block)
            fence = None
        elif fence is not None:
            body.append(line)
        else:
            prose.append((number, line))
        above = line.strip() or above
    assert fence is None, "a fenced block is never closed"
    return prose, blocks


def plain_text(heading: str) -> str:
    """A heading as GitHub renders it: code spans as their text, links as their text, no emphasis marks."""
    text = INLINE_CODE.sub(lambda m: m.group(2).strip(), heading)
    text = LINK.sub(lambda m: m.group(1), text)
    return re.sub(r"\*+", "", text)


def slug(heading: str) -> str:
    """GitHub's anchor for a heading: lower case, punctuation dropped (not '-' or '_'), spaces to '-'."""
    return re.sub(r"[^\w\- ]", "", plain_text(heading).lower()).replace(" ", "-")


def anchors(text: str) -> set[str]:
    """Every anchor of a page; a repeated heading gets -1, -2, ... as on GitHub."""
    found, seen = set(), {}
    for _, line in split_page(text)[0]:
        heading = HEADING.match(line)
        if not heading:
            continue
        base = slug(heading.group(2))
        anchor = base if base not in seen else f"{base}-{seen[base]}"
        seen[base] = seen.get(base, 0) + 1
        found.add(anchor)
    return found


def links(text: str) -> list[tuple[int, str]]:
    """Every link target outside code, with its line."""
    return [(number, match.group(2))
            for number, line in split_page(text)[0]
            for match in LINK.finditer(INLINE_CODE.sub("", line))]


def broken_links(page: pathlib.Path, root: pathlib.Path) -> list[str]:
    """Why each relative link or anchor of `page` does not resolve."""
    broken = []
    for line, target in links(page.read_text()):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):  # https:, mailto:, ...
            continue
        path, _, anchor = target.partition("#")
        resolved = (page.parent / unquote(path)).resolve() if path else page
        where = f"{page.relative_to(root)}:{line}: {target}"
        if not resolved.exists():
            broken.append(f"{where}: no such file")
            continue
        if anchor and resolved.suffix == ".md" and unquote(anchor) not in anchors(resolved.read_text()):
            broken.append(f"{where}: no heading with that anchor")
    return broken


@pytest.mark.parametrize("heading, anchor", [
    ("Recording and telemetry", "recording-and-telemetry"),
    ("The robot's settings (`--robot.NAME=VALUE`)", "the-robots-settings---robotnamevalue"),
    ("Recording your own program: `movrek.Recorder`", "recording-your-own-program-movrekrecorder"),
    ("The client: `arm_bench`", "the-client-arm_bench"),
    ("When the link misbehaves: what `false` means", "when-the-link-misbehaves-what-false-means"),
    ("**Bold** and [a link](x.md) — dash", "bold-and-a-link--dash"),
])
def test_headings_get_githubs_anchors(heading, anchor):
    assert slug(heading) == anchor


def test_the_checker_finds_broken_links_and_anchors_and_ignores_code(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "other.md").write_text("# Other\n\n## Twice\n\n## Twice\n")
    page = tmp_path / "README.md"
    page.write_text(
        "# Page\n\n"
        "[fine](docs/other.md#twice-1) [self](#page) [web](https://example.com/x#y) [dir](docs/)\n"
        "[gone](docs/gone.md) [bad anchor](docs/other.md#twice-2) [bad here](#nothing)\n"
        "`[in code](nowhere.md)`\n\n"
        "```sh\n[in a block](nowhere.md)\n# Not a heading\n```\n"
        "[under the block](#not-a-heading)\n")
    assert broken_links(page, tmp_path) == [
        "README.md:4: docs/gone.md: no such file",
        "README.md:4: docs/other.md#twice-2: no heading with that anchor",
        "README.md:4: #nothing: no heading with that anchor",
        "README.md:11: #not-a-heading: no heading with that anchor",
    ]


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_every_link_and_anchor_resolves(page):
    assert broken_links(page, ROOT) == []


def python_blocks() -> list:
    """Every Python block of docs/*.md; one under a `<!-- not run: REASON -->` line is skipped."""
    params = []
    for page in PAGES[1:]:
        for block in split_page(page.read_text())[1]:
            if block.language not in ("python", "py"):
                continue
            reason = NOT_RUN.match(block.comment_above)
            marks = [pytest.mark.skip(reason=reason.group(1))] if reason else []
            params.append(pytest.param(page, block, marks=marks, id=f"{page.name}:{block.line}"))
    return params


def test_the_pages_have_python_blocks_to_run():
    assert any(not param.marks for param in python_blocks())


@pytest.mark.parametrize("page, block", python_blocks())
def test_python_block_runs(page, block, start_simulator, connect, tmp_path, monkeypatch):
    # Padded so that a traceback names the page's own line.
    code = compile("\n" * block.line + block.code, str(page), "exec")
    arms = {name: controlled(connect(start_simulator().device)) for name in ARM_NAMES if name in code.co_names}
    monkeypatch.chdir(tmp_path)  # whatever the block writes lands here
    try:
        exec(code, {"__name__": "__docs__", **arms})
    finally:
        for arm in arms.values():
            arm.disconnect()
