"""The Python module against the lumeth program on the same lines.

Run by ctest with PYTHONPATH at the built package and LUMETH_BIN,
LUMETH_SHARED_DIR set."""

import os
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import lumeth

BIN = Path(os.environ.get("LUMETH_BIN", "build/bin"))
SHARED = Path(os.environ.get("LUMETH_SHARED_DIR", "../shared"))
SJIS_DICTIONARY = BIN.parent / "src" / "tessra" / "ipadic-sjis"
LINES = 300


def number(x):
    """A number as the program prints it: six significant digits, a
    three-digit exponent."""
    text = "%g" % x
    if "e" in text:
        mantissa, exponent = text.split("e")
        text = "%se%s%03d" % (mantissa, exponent[0], int(exponent[1:]))
    return text


@pytest.fixture(scope="session")
def home(tmp_path_factory):
    """An empty per-user configuration, for the program and the module alike."""
    config = tmp_path_factory.mktemp("config")
    os.environ["XDG_CONFIG_HOME"] = str(config)
    return config


@pytest.fixture(scope="session")
def samples(home, tmp_path_factory):
    """The first lines of the end-to-end text and their model, in Shift-JIS
    and (lines that convert, the model converted) in UTF-8."""
    work = tmp_path_factory.mktemp("samples")
    sjis = (SHARED / "e2e" / "dev.sjis.txt").read_bytes().split(b"\n")[:LINES]
    utf8 = []
    for line in sjis:
        try:
            utf8.append(line.decode("shift_jis").encode("utf-8"))
        except UnicodeDecodeError:
            pass
    # An empty line and a CRLF line end, as the program reads them.
    utf8[3:3] = [b"", "\u4eca\u65e5\u306f\u6674\u308c\u3002\r".encode()]
    (work / "sjis.txt").write_bytes(b"\n".join(sjis) + b"\n")
    (work / "utf8.txt").write_bytes(b"\n".join(utf8) + b"\n")
    model = work / "model.utf8"
    subprocess.run([BIN / "lumeth-model", "convert", "-i", "sjis", "-o", "utf8",
                    SHARED / "e2e" / "model.sjis", model], check=True, capture_output=True)
    return {
        "sjis": (work / "sjis.txt", str(SHARED / "e2e" / "model.sjis")),
        "utf8": (work / "utf8.txt", str(model)),
    }


def program(args, config=None):
    env = dict(os.environ, LUMETH_THREADS="1")
    if config is not None:
        env["XDG_CONFIG_HOME"] = str(config)
    got = subprocess.run([BIN / "lumeth", *map(str, args)], capture_output=True, env=env)
    assert got.returncode == 0, got.stderr
    return got.stdout


@pytest.fixture(scope="session")
def taggers(samples):
    return {enc: lumeth.Tagger(model, encoding=enc) for enc, (_, model) in samples.items()}


@pytest.mark.parametrize("encoding", ["sjis", "utf8"])
def test_tag_and_words_equal_the_program(samples, taggers, encoding):
    path, model = samples[encoding]
    tagger = taggers[encoding]
    text = path.read_bytes()
    base = ["-i", encoding, "-m", model]

    char = program(base + ["-f", "char", path])
    rows = [row for row in char.split(b"\n") if b"\t" in row]
    got = [c + b"\t" + label.encode() + b"/%.6f" % p for c, label, p in tagger.tag(text)]
    assert got == rows

    word = program(base + ["-f", "word", path])
    # The format's empty words (empty lines) are no words to the module.
    rows = [row for row in word.split(b"\n") if b"\t" in row and not row.startswith(b"\t")]
    got = [w + b"\t" + number(p).encode() for w, p in tagger.words(text)]
    assert got == rows

    assert tagger.format(text, "char") == char
    assert tagger.format(text, "word") == word
    assert tagger.format(text, "error", 0.95) == program(base + ["-f", "error", "-e", "0.95", path])


def test_str_is_unicode_whatever_the_encoding(samples, taggers):
    lines = samples["sjis"][0].read_bytes().split(b"\n")[:20]
    text = b"\n".join(lines).decode("shift_jis")
    for tagger in taggers.values():
        by_str = tagger.tag(text)
        codec = tagger.encoding.replace("sjis", "shift_jis")
        assert by_str == [(c.decode(codec), l, p) for c, l, p in tagger.tag(text.encode(codec))]
        assert tagger.words(text) == [(w.decode(codec), p)
                                      for w, p in tagger.words(text.encode(codec))]
    assert taggers["sjis"].tag("") == []
    assert taggers["utf8"].words("\n\n") == []


@pytest.mark.parametrize("options", [
    {},
    {"sort": "freq", "min_freq": 0, "min_likelihood": 0},
    {"sort": "prob", "min_prob": 0.9, "min_freq": 2},
])
@pytest.mark.parametrize("encoding", ["sjis", "utf8"])
def test_word_list_equals_the_program(samples, taggers, encoding, options):
    path, model = samples[encoding]
    flags = {"sort": "-s", "min_freq": "-F", "min_prob": "-P", "min_likelihood": "-L"}
    args = ["-i", encoding, "-m", model, "-f", "wordlist", "-M", "4"]
    for name, value in options.items():
        args += [flags[name], value]
    want = program(args + [path])

    words = lumeth.WordList(4, tagger=taggers[encoding])
    # Many texts, each ending its last line as a file does.
    lines = path.read_bytes().split(b"\n")
    for start in range(0, len(lines), 100):
        words.add(b"\n".join(lines[start:start + 100]) + b"\n")
    rows = words.report(as_bytes=True, **options)
    got = b"".join(b"%s\t%s\t%s\t%s\n" % (w, number(p).encode(), number(f).encode(),
                                          number(l).encode()) for w, p, f, l in rows)
    assert got == want
    assert len(rows) > 0 and len(words) >= len(rows)
    if encoding == "utf8":
        assert [w.encode() for w, *_ in words.report(**options)] == [w for w, *_ in rows]


@pytest.fixture(scope="session")
def grammar(home, tmp_path_factory):
    """A dictionary directory for unknown_only: the Shift-JIS IPADIC and a
    word list dictionary holding 。 and は."""
    work = tmp_path_factory.mktemp("grammar")
    directory = work / "grammar"
    directory.mkdir()
    for entry in SJIS_DICTIONARY.iterdir():
        (directory / entry.name).symlink_to(entry)
    (work / "words.txt").write_text("\u3002\n\u306f\n", encoding="utf-8")
    subprocess.run([BIN / "lumeth-mkdict", "--quiet", "-o", directory / "tesdic.da",
                    work / "words.txt"], check=True, capture_output=True)
    config = work / "config"
    (config / "Halvory").mkdir(parents=True)
    (config / "Halvory" / "Tessra.conf").write_text("grammar = %s\n" % directory)
    return directory, config


def test_unknown_only_uses_the_dictionary_the_program_uses(samples, grammar):
    directory, config = grammar
    path, model = samples["sjis"]
    want = program(["-m", model, "-f", "wordlist", "-u", "-F", "0", "-L", "0", path], config)
    # The dictionary given as dicdir, where the program reads the setting.
    words = lumeth.WordList(tagger=lumeth.Tagger(model, "sjis", dicdir=str(directory)))
    words.add(path.read_bytes())
    rows = words.report(min_freq=0, min_likelihood=0, unknown_only=True, as_bytes=True)
    got = b"".join(b"%s\t%s\t%s\t%s\n" % (w, number(p).encode(), number(f).encode(),
                                          number(l).encode()) for w, p, f, l in rows)
    assert got == want
    assert "\u3002".encode("shift_jis") not in [w for w, *_ in rows]
    assert "\u3002".encode("shift_jis") in [w for w, *_ in words.report(as_bytes=True)]


def test_four_threads_on_one_tagger_give_what_one_gives(samples, taggers):
    tagger = taggers["sjis"]
    lines = samples["sjis"][0].read_bytes().split(b"\n")[:120]
    alone = [tagger.tag(line) for line in lines]
    start = threading.Barrier(4)

    def run(offset):
        start.wait()
        order = lines[offset:] + lines[:offset]
        got = [tagger.tag(line) for line in order]
        return got[len(lines) - offset:] + got[:len(lines) - offset]

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, [0, 30, 60, 90]))
    for got in results:
        assert got == alone


def test_per_user_settings_give_the_model_per_encoding(samples, tmp_path):
    config = tmp_path / "Halvory"
    config.mkdir()
    models = {enc: model for enc, (_, model) in samples.items()}
    (config / "lumeth.conf").write_text(
        "model = %s\nmodel.utf8 = %s\n" % (models["sjis"], models["utf8"]))
    old = os.environ["XDG_CONFIG_HOME"]
    os.environ["XDG_CONFIG_HOME"] = str(tmp_path)
    try:
        taggers = {enc: lumeth.Tagger(encoding=enc) for enc in ("sjis", "utf8", "euc")}
    finally:
        os.environ["XDG_CONFIG_HOME"] = old
    # euc has no model of its own here: the plain setting serves it.
    assert {enc: t.model for enc, t in taggers.items()} == {
        "sjis": models["sjis"], "utf8": models["utf8"], "euc": models["sjis"]}
    assert taggers["utf8"].words("\u4eca\u65e5")


def test_errors_are_exceptions(samples, taggers, home, tmp_path):
    model = samples["sjis"][1]
    broken = tmp_path / "broken.model"
    broken.write_bytes(b"\x00" * 64)
    cases = [
        (dict(model=str(tmp_path / "missing.model")), FileNotFoundError, "missing.model"),
        (dict(model=str(broken)), ValueError, "broken.model"),
        (dict(), ValueError, "no model file"),
        (dict(model=model, encoding="latin1"), ValueError, "unknown encoding"),
        (dict(model=model, dicdir=str(tmp_path / "nodic")), FileNotFoundError, "nodic"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            lumeth.Tagger(**args)

    tagger = taggers["sjis"]
    with pytest.raises(TypeError):
        tagger.tag(12)
    with pytest.raises(ValueError, match="sjis cannot hold"):
        tagger.tag("\U0001f600")
    with pytest.raises(ValueError, match="unknown format"):
        tagger.format("a", "verbose")
    with pytest.raises(ValueError):
        lumeth.WordList(0, tagger=tagger)
    words = lumeth.WordList(tagger=tagger)
    words.add("\u4eca\u65e5\u306f")
    with pytest.raises(ValueError, match="unknown sort"):
        words.report(sort="Prob")
    # No word list dictionary in the (empty) settings: the program's message.
    with pytest.raises(FileNotFoundError, match="cannot load the dictionary /tesdic.da"):
        words.report(unknown_only=True)


def test_help_explains():
    assert "per-user setting" in lumeth.Tagger.__doc__
    assert "lumeth -f word" in lumeth.Tagger.words.__doc__
    assert "min_likelihood" in lumeth.WordList.report.__doc__
    stub = Path(lumeth.__file__).with_name("_lumeth.pyi")
    assert stub.exists() and Path(lumeth.__file__).with_name("py.typed").exists()


def wordlist_program(args):
    got = subprocess.run([BIN / "lumeth-wordlist", *map(str, args)], capture_output=True,
                         env=dict(os.environ, LUMETH_THREADS="1"))
    assert got.returncode == 0, got.stderr
    return got.stdout


def report_text(rows):
    return b"".join(b"%s\t%s\t%s\t%s\n" % (w, number(p).encode(), number(f).encode(),
                                           number(l).encode()) for w, p, f, l in rows)


@pytest.fixture(scope="session")
def parts(samples, tmp_path_factory):
    """Each sample cut in two parts, and their tables as lumeth-wordlist
    collect -M 4 writes them."""
    work = tmp_path_factory.mktemp("parts")
    result = {}
    for encoding, (path, model) in samples.items():
        lines = path.read_bytes().split(b"\n")[:-1]
        texts, tables = [], []
        for i, chunk in enumerate([lines[:120], lines[120:]]):
            text = work / ("%s.%d.txt" % (encoding, i))
            text.write_bytes(b"\n".join(chunk) + b"\n")
            table = work / ("%s.%d.table" % (encoding, i))
            wordlist_program(["collect", "-i", encoding, "-m", model, "-M", 4, "-o", table, text])
            texts.append(text)
            tables.append(table)
        result[encoding] = (texts, tables)
    return result


@pytest.mark.parametrize("encoding", ["sjis", "utf8"])
def test_save_and_merge_equal_the_program(parts, taggers, encoding, tmp_path):
    texts, tables = parts[encoding]
    tagger = taggers[encoding]
    # save() writes the bytes collect writes for the same lines.
    saved = []
    for i, text in enumerate(texts):
        words = lumeth.WordList(4, tagger=tagger)
        words.add(text.read_bytes())
        saved.append(tmp_path / ("saved%d" % i))
        words.save(saved[-1])
        assert saved[-1].read_bytes() == tables[i].read_bytes()
        assert words.lines == len(text.read_bytes().split(b"\n")) - 1

    # A fresh word list over merged tables reports what the program reports,
    # and saves what lumeth-wordlist merge writes.
    want = wordlist_program(["report", *tables])
    merged = lumeth.WordList(4, tagger=tagger)
    merged.merge(saved)
    assert report_text(merged.report(as_bytes=True)) == want and want
    options = {"sort": "freq", "min_freq": 0, "min_likelihood": 0}
    assert (report_text(merged.report(as_bytes=True, **options)) ==
            wordlist_program(["report", "-s", "freq", "-F", 0, "-L", 0, *tables]))
    wordlist_program(["merge", "-o", tmp_path / "merged", *tables])
    merged.save(str(tmp_path / "resaved"))
    assert (tmp_path / "resaved").read_bytes() == (tmp_path / "merged").read_bytes()

    # Merging into counted lines sums in order: the first part added, the
    # second merged, counts as the two tables merged (ties may rank apart).
    words = lumeth.WordList(4, tagger=tagger)
    words.add(texts[0].read_bytes())
    words.merge([tables[1]])
    assert sorted(words.report(as_bytes=True)) == sorted(merged.report(as_bytes=True))
    assert words.lines == merged.lines


def test_merge_and_save_errors(parts, samples, taggers, tmp_path):
    texts, tables = parts["sjis"]
    good = tables[0].read_bytes()
    corrupt = bytearray(good)
    corrupt[len(good) // 2] ^= 0x40
    (tmp_path / "corrupt").write_bytes(bytes(corrupt))
    (tmp_path / "truncated").write_bytes(good[:-9])
    (tmp_path / "foreign").write_bytes(b"word\t1\t0.5\n")
    cases = [
        (lumeth.WordList(5, tagger=taggers["sjis"]), [tables[0]], ValueError,
         "collected with -M 4, the word list with -M 5"),
        (lumeth.WordList(4, tagger=taggers["utf8"]), [tables[0]], ValueError,
         "from sjis text, the word list from utf8"),
        (lumeth.WordList(4, tagger=taggers["sjis"]), [tables[0], tmp_path / "corrupt"],
         ValueError, "corrupt"),
        (lumeth.WordList(4, tagger=taggers["sjis"]), [tables[0], tmp_path / "truncated"],
         ValueError, "truncated"),
        (lumeth.WordList(4, tagger=taggers["sjis"]), [tmp_path / "foreign"], ValueError,
         "foreign"),
        (lumeth.WordList(4, tagger=taggers["sjis"]), [tables[0], tmp_path / "missing"],
         FileNotFoundError, "cannot open the table .*missing"),
    ]
    for words, paths, error, message in cases:
        words.add(texts[1].read_bytes())
        before = words.report(as_bytes=True)
        with pytest.raises(error, match=message):
            words.merge(paths)
        # All or nothing: the good table before the bad one is not counted.
        assert words.report(as_bytes=True) == before and words.lines == 180

    # Another model: the same -M and encoding, another fingerprint.
    words = lumeth.WordList(4, tagger=lumeth.Tagger(str(SHARED / "e2e" / "model.euc"), "sjis"))
    with pytest.raises(ValueError, match="with another model than the word list"):
        words.merge([tables[0]])
    with pytest.raises(TypeError):
        words.merge(str(tables[0]))

    directory = tmp_path / "directory"
    directory.mkdir()
    with pytest.raises(OSError, match="directory"):
        words.save(directory)
    with pytest.raises(FileNotFoundError):
        words.save(tmp_path / "nowhere" / "table")
