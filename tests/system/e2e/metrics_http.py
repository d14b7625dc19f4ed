"""The metrics endpoint of the real program as a scraper meets it: one GET of /metrics, and
its text read into values by family and labels. Shared by the system tests of the endpoint."""

import re
import urllib.error
import urllib.request

from orvalis import fail, wait_for

PORT = 9617
SETTING = f"127.0.0.1:{PORT}"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

SAMPLE = re.compile(r'^([a-z_]+)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')


def scrape(port=PORT, path="/metrics", timeout=3.0):
    """(status, content type, text) of one request on a connection of its own; None when the
    connection was refused, reset or timed out."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as reply:
            return reply.status, reply.headers.get("Content-Type"), reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Content-Type"), error.read().decode()
    except (OSError, urllib.error.URLError):
        return None


def samples(text):
    """{(family, ((label, value), ...)): value} of a text in Prometheus's format."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            fail(f"a line that does not read as a sample: {line!r}")
        labels = tuple(sorted(LABEL.findall(match.group(2) or "")))
        found[(match.group(1), labels)] = float(match.group(3))
    return found


def adapter_value(found, family, adapter):
    """The value of the family for the adapter, whatever its address label; None when absent."""
    for (name, labels), value in found.items():
        if name == family and dict(labels).get("adapter") == adapter:
            return value
    return None


def good_scrape(describe, port=PORT):
    """The endpoint's text, a failure naming describe when it does not answer 200 with it."""
    answer = scrape(port)
    if answer is None or answer[0] != 200 or "orvalis_build_info" not in answer[2]:
        fail(f"{describe}: a good scrape got {answer!r}")
    return answer[2]


def wait_for_endpoint(adapters, timeout=15):
    """The first text that holds every adapter named: the program has polled them."""
    def text():
        answer = scrape()
        if answer is None or answer[0] != 200:
            return None
        found = samples(answer[2])
        present = all(adapter_value(found, "orvalis_adapter_up", name) is not None
                      for name in adapters)
        return answer[2] if present else None

    return wait_for(f"the endpoint to serve {', '.join(adapters)}", text, timeout)
