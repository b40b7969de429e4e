"""What the boots write on the serial port, read into values: the probe
kernel's report (key=value lines), the test loader's hand-off lines, the
stand-in image's state line."""
import re

REPORT_LINE = re.compile(r'^([a-z0-9_]+)=(.*)$', re.M)


def parse_report(text):
    """The probe kernel's report: key=value lines from "probe_report=begin"."""
    report = {}
    begun = False
    for line in text.split('\n'):
        line = line.strip()
        if line == 'probe_report=begin':
            begun = True
            report = {}
            continue
        if begun and '=' in line:
            key, value = line.split('=', 1)
            report[key] = value
    return report


def report_lines(text):
    """Every key=value line of a firmware console's text, the line whole (a
    console that also carries the firmware's and the loaders' lines)."""
    return dict(REPORT_LINE.findall(text))


def parse_handoff(text):
    """What the test loader says it hands over ("loader: handoff k=v ..."),
    with the "EL64" tables under 'uefi_tables' when it made them."""
    facts = None
    tables = {}
    for line in text.split('\n'):
        for prefix, into in (('loader: handoff ', None), ('loader: uefi-handoff ', tables)):
            if not line.startswith(prefix):
                continue
            values = {}
            for word in line.split()[2:]:
                key, _, value = word.partition('=')
                values[key] = int(value, 0)
            if into is None:
                facts = values
            else:
                into.update(values)
    if facts is not None:
        facts['uefi_tables'] = tables
    return facts


def image_output(text):
    """The serial text written after the loader entered the image."""
    marker = re.search(r'loader: entering the (32|64)-bit entry[^\n]*\n', text)
    return text[marker.end():] if marker else None


def parse_state(text):
    """The reporter's "fake image: state name=0x..." line."""
    for line in text.split('\n'):
        if line.startswith('fake image: state '):
            return {k: int(v, 16) for k, v in (w.split('=') for w in line.split()[3:])}
    return None
