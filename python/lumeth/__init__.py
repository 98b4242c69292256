"""Japanese word segmentation by a character-based CRF over MeCab.

The lumeth program's tagger and word list for Python:

    >>> import lumeth
    >>> tagger = lumeth.Tagger("default.utf8.model")
    >>> tagger.words("今日は晴れ。")
    [('今日', 0.99...), ('は', 0.99...), ...]

See help(lumeth.Tagger) and help(lumeth.WordList).
"""

from ._lumeth import Tagger, WordList

__all__ = ["Tagger", "WordList"]
