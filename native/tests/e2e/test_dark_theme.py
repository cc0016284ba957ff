"""The dark theme in the real web view: the export format drop-down, a native control, reads as the
page styles it (WebKit paints its own light box for a select left unstyled)."""
import re
import time

from test_keyboard import wait_for

COLOURS = """
const select = document.querySelector('select');
const paint = (el) => { const c = getComputedStyle(el); return [c.color, c.backgroundColor]; };
return {scheme: getComputedStyle(document.documentElement).colorScheme,
        select: paint(select), options: [...select.options].map(paint)};
"""


def luminance(rgb):
    r, g, b = (int(v) / 255 for v in re.findall(r"\d+", rgb)[:3])
    linear = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in (r, g, b)]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(text, background):
    lighter, darker = sorted((luminance(text), luminance(background)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def test_the_export_format_drop_down_reads_in_the_dark_theme(session):
    driver = session.driver
    wait_for(driver, "return document.querySelector('[aria-label=\"Toggle theme\"]') !== null")
    if not driver.execute_script("return document.documentElement.classList.contains('dark')"):
        driver.execute_script("document.querySelector('[aria-label=\"Toggle theme\"]').click()")
    wait_for(driver, "return document.documentElement.classList.contains('dark')")
    time.sleep(0.5)  # colour transitions end
    painted = driver.execute_script(COLOURS)
    assert painted["scheme"] == "dark"
    for text, background in [painted["select"], *painted["options"]]:
        assert contrast(text, background) >= 4.5, (text, background)
    assert luminance(painted["select"][1]) < 0.2, "the box is light in the dark theme"
