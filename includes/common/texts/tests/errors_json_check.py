"""Runs the result-code table generator and checks that its output is valid
JSON that lists every code once, in order, with a class and a message in
every language, and a description in every language or in none."""
import json
import subprocess
import sys

LANGUAGES = ("en", "de", "fr", "cn")
CLASSES = ("ED_NULL", "ED_NONE", "ED_TEMP", "ED_PERM")


def main(generator):
    output = subprocess.run([generator], check=True, capture_output=True).stdout
    table = json.loads(output.decode("utf-8"))
    codes = [row["code"] for row in table]
    assert len(codes) == 117, len(codes)
    assert codes == sorted(set(codes)), "codes repeat or are out of order"
    assert len({row["name"] for row in table}) == 117
    described = 0
    for row in table:
        assert row["name"].startswith("VXEC_"), row
        assert row["duration"] in CLASSES, row
        assert all(isinstance(row["message"][k], str) and row["message"][k] for k in LANGUAGES), row
        if row["description"] is not None:
            described += 1
            assert all(isinstance(row["description"][k], str) for k in LANGUAGES), row
    assert described == 36, described
    by_code = {row["code"]: row for row in table}
    assert by_code[0]["message"]["de"] == "Erfolg."
    assert by_code[304]["message"]["en"].endswith("""(/?\\<>:*|") and 'lptN', 'comN', 'con', 'nul' or 'prn'.""")
    assert by_code[999]["duration"] == "ED_TEMP"


if __name__ == "__main__":
    main(sys.argv[1])
