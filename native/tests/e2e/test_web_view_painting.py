"""The page in the real web view, where WebKit paints and scrolls in its own way: the export format
drop-down in the dark theme (WebKit paints its own light box for a select left unstyled), and the
last line of a full log clear of the floating buttons."""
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


LAST_LINE_AND_BAR = """
const log = document.getElementById('transcription-textarea');
const style = getComputedStyle(log);
const lines = log.value.split('\\n').length;
const lastLineBottom = log.getBoundingClientRect().top + parseFloat(style.borderTopWidth)
  + parseFloat(style.paddingTop) + lines * parseFloat(style.lineHeight) - log.scrollTop;
return [lastLineBottom, document.querySelector('[data-testid=floating-record]').parentElement.getBoundingClientRect().top];
"""


def test_typing_at_the_end_of_a_full_log_keeps_the_last_line_clear_of_the_floating_buttons(session):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    driver = session.driver
    wait_for(driver, "return document.getElementById('transcription-textarea') !== null")
    log = driver.find_element(By.ID, "transcription-textarea")
    log.clear()
    log.send_keys("\n".join(f"line {i}" for i in range(1, 81)))
    driver.execute_script("document.getElementById('transcription-textarea').scrollTop = 0")
    log.send_keys(Keys.CONTROL, Keys.END)
    log.send_keys("\nlast words")
    time.sleep(0.3)
    last_line_bottom, bar_top = driver.execute_script(LAST_LINE_AND_BAR)
    assert last_line_bottom <= bar_top, (last_line_bottom, bar_top)
