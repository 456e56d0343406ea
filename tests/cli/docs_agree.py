#!/usr/bin/env python3
"""quillmere-cli --help, its manual page and its shell completions name the
same commands, options and exit statuses, and say the same about each: the
manual page may say more, but what --help says comes first. The manual pages
render without a warning, and carry the program's version.

Usage: docs_agree.py CLI CLI_PAGE WINDOW_PAGE BASH_COMPLETION ZSH_COMPLETION
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def normal(text):
    """Whitespace, case, typographic dashes and quotes, and a closing full stop
    do not count."""
    for fancy, plain in (("\u2010", "-"), ("\u2212", "-"), ("\u2019", "'"), ("\u2018", "'"),
                         ("\u201c", '"'), ("\u201d", '"')):
        text = text.replace(fancy, plain)
    text = " ".join(text.split()).lower()
    return text[:-1] if text.endswith(".") else text


def help_sections(text):
    """{section title: [(tag, description)]} of the help's indented lists."""
    sections = {}
    title = None
    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            title = line[:-1]
            sections[title] = []
        elif title and (re.match(r"^  \S", line) or re.match(r"^ {3,6}-", line)):
            tag, _, description = line.strip().partition("  ")
            sections[title].append([tag.strip(), description.strip()])
        elif title and line.startswith("  ") and line.strip() and sections[title]:
            item = sections[title][-1]
            item[1] = (item[1] + " " + line.strip()).strip()
        elif not line.strip():
            title = None
    return sections


def help_options(sections):
    # "--version" stands alone in its column, the others as "-h, --help".
    return {tag: description for title, items in sections.items() if "options" in title.lower()
            for tag, description in items}


def render(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="1000")
    done = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", page], env=env,
                          capture_output=True, text=True, check=True)
    return re.sub(r".\x08", "", done.stdout)


def page_warnings(page):
    # What lintian runs on a manual page.
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    done = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], env=env,
                          capture_output=True, text=True)
    return done.stderr.strip() + ("" if done.returncode == 0 else f" (exit status {done.returncode})")


def page_sections(text):
    """{SECTION: [(tag, description)]} of the tagged paragraphs of a page."""
    sections = {}
    title = None
    tag_line = None  # the line before, when it was a tag's
    for line in text.splitlines():
        if line and not line.startswith(" "):
            title = line.strip()
            sections[title] = []
            tag_line = None
        elif title and re.match(r"^ {7}\S", line):
            # A tag, and its description on the same line, from the column
            # of descriptions on, when the tag is short.
            if line[7:14].endswith(" ") and line[14:15].strip():
                sections[title].append([line[7:14].strip(), line[14:].strip()])
            else:
                sections[title].append([line.strip(), ""])
            tag_line = line
        elif title and re.match(r"^ {14}\S", line) and sections[title]:
            item = sections[title][-1]
            if tag_line is not None and item[1]:
                # A description right under its tag: the tag filled the line
                # ("unpack ARCHIVE DEST" looks like a short tag and its text).
                item[:] = [tag_line.strip(), ""]
            item[1] = (item[1] + " " + line.strip()).strip()
            tag_line = None
        else:
            tag_line = None
    # Paragraphs without a tag are no items.
    return {title: [item for item in items if item[1]] for title, items in sections.items()}


def page_version(page):
    with open(page, encoding="utf-8") as f:
        match = re.search(r'^\.TH \S+ 1 \S+ "Quillmere ([^"]+)"', f.read(), re.M)
    return match.group(1) if match else None


def compare(kind, told, paged, key=lambda tag: tag):
    paged = {normal(key(tag)): description for tag, description in paged}
    told = {normal(key(tag)): description for tag, description in told}
    check(set(told) == set(paged), f"{kind}: --help has {sorted(told)}, the manual page {sorted(paged)}")
    for tag in set(told) & set(paged):
        check(normal(paged[tag]).startswith(normal(told[tag])),
              f"{kind} {tag}: --help says {told[tag]!r}, the manual page {paged[tag]!r}")


def bash_completions(script, words, cwd):
    """What the bash completion offers for the last of `words` (the word under
    the cursor, possibly empty)."""
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
    program = (f"source '{script}'\n"
               f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}\n"
               "_quillmere_cli\n"
               "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd, capture_output=True,
                          text=True, timeout=30)
    check(done.returncode == 0 and not done.stderr, f"bash completion of {words}: {done.stderr}")
    return {line for line in done.stdout.splitlines() if line}


def spellings(tags):
    """"-C, --directory DIR" → {"-C", "--directory"}"""
    return {word.rstrip(",") for tag in tags for word in tag.split() if word.startswith("-")}


def main():
    cli, cli_page, window_page, bash_script, zsh_script = map(os.path.abspath, sys.argv[1:6])
    help_text = subprocess.run([cli, "--help"], capture_output=True, text=True, check=True).stdout
    version = subprocess.run([cli, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    told = help_sections(help_text)
    options = help_options(told)
    get_options = {tag: d for tag, d in told["Options of get"]}
    other_options = {tag: d for tag, d in told["Other options"]}
    commands = {tag for tag, _ in told["Commands"]}

    # The manual pages.
    for page in (cli_page, window_page):
        warnings = page_warnings(page)
        check(not warnings, f"{page}: {warnings}")
        check(page_version(page) == version, f"{page}: version {page_version(page)}, the program's {version}")
    paged = page_sections(render(cli_page))
    compare("command", told["Commands"], paged.get("COMMANDS", []), key=lambda tag: tag.split()[0])
    compare("option", options.items(), paged.get("OPTIONS", []))
    compare("exit status", told["Exit status"], paged.get("EXIT STATUS", []))

    # The bash completion.
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, "sub folder"))
        open(os.path.join(scratch, "links.txt"), "w").close()
        program = "quillmere-cli"
        cases = [
            ([program, ""], commands | spellings(other_options)),
            ([program, "get", "-"], spellings(get_options) | spellings(other_options)),
            ([program, "get", "--d"], {"--directory"}),
            ([program, "resolve", "-"], spellings(other_options)),
            ([program, "unpack", "-"], spellings(other_options)),
            ([program, "unzip", "-"], spellings(other_options)),
            ([program, "get", "-C", ""], {"sub folder"}),
            ([program, "get", "--directory", "=", "s"], {"sub folder"}),
            ([program, "get", "-i", "l"], {"links.txt"}),
            ([program, "get", "--jobs", "=", ""], {str(n) for n in range(1, 17)}),
            ([program, "get", "-j", "1"], {"1", "10", "11", "12", "13", "14", "15", "16"}),
        ]
        for words, expected in cases:
            offered = bash_completions(bash_script, words, scratch)
            check(offered == expected, f"bash completion of {words}: {sorted(offered)}, not {sorted(expected)}")

    # The zsh completion names every option, and zsh reads it.
    with open(zsh_script, encoding="utf-8") as f:
        zsh_text = f.read()
    named = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", zsh_text))
    check(spellings(options) <= named, f"zsh completion lacks {sorted(spellings(options) - named)}")
    if shutil.which("zsh"):
        done = subprocess.run(["zsh", "-n", zsh_script], capture_output=True, text=True)
        check(done.returncode == 0, f"zsh -n {zsh_script}: {done.stderr}")
    else:
        failures.append("zsh is not installed (scripts/deps test)")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
