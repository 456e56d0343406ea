#!/usr/bin/env python3
"""The help page that the window opens at start: it renders offline (well
formed, UTF-8, nothing fetched from elsewhere, its links lead somewhere),
Chinese first and an English section after it, and each section names the
buttons, the keys and every message the window shows.
Usage: help_page_check.py PAGE"""
import html.parser
import sys

VOID = {"meta", "link", "br", "img", "hr", "input", "wbr"}
BUTTONS = ["解析链接", "下载", "退出"]
MESSAGES = ["解析失败", "不能打开该URL!", "下载失败!", "保存失败!", "恭喜您，本次更新完毕！", "更新完毕"]
KEYS = ["Tab", "Shift", "Enter", "Alt", "F4"]


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []
        self.problems = []
        self.ids = set()
        self.links = []
        self.charset = None
        self.sections = []  # (lang, text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "meta" and "charset" in attrs:
            self.charset = attrs["charset"].lower()
        if tag == "html":
            self.lang = attrs.get("lang")
        for name in ("src", "href", "action", "data"):
            value = attrs.get(name)
            if value is None:
                continue
            if value.startswith("#"):
                self.links.append(value[1:])
            else:
                self.problems.append(f"<{tag} {name}={value!r}>: the page must need nothing from elsewhere")
        if tag == "section":
            self.sections.append([attrs.get("lang", self.lang), ""])
        if tag not in VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag:
            self.problems.append(f"</{tag}> does not close <{self.open[-1] if self.open else '-'}>")
            return
        self.open.pop()

    def handle_data(self, data):
        if self.sections and "section" in self.open:
            self.sections[-1][1] += data


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    page = Page()
    page.feed(text)
    page.close()
    problems = page.problems
    if not text.startswith("<!DOCTYPE html>"):
        problems.append("no <!DOCTYPE html> first")
    if page.open:
        problems.append(f"left open: {page.open}")
    if page.charset != "utf-8":
        problems.append("no <meta charset=\"utf-8\">")
    problems += [f"link to #{target}, which is nowhere" for target in page.links if target not in page.ids]
    if [lang for lang, _ in page.sections] != ["zh-CN", "en"]:
        problems.append(f"sections {[lang for lang, _ in page.sections]}, not Chinese then English")
    for lang, body in page.sections:
        for word in BUTTONS + MESSAGES + KEYS:
            if word not in body:
                problems.append(f"the {lang} section does not name {word}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
