#!/usr/bin/python3.11
"""Writes small binary and text documents with the struct module, independently of the C++
writer: a tiny document whose bytes the document tests compare with their own, a whole "Book"
document in the binary, text and gzip forms (the tests cut them at every byte), hostile
documents that every reader must refuse with an error, and installation records in every form
(folder "installation").

Usage: corpus.py OUTPUT_FOLDER
"""
import gzip
import pathlib
import struct
import sys

ORDER = "<"


def i32(value):
    return struct.pack(ORDER + "i", value)


def string(text):
    units = text.encode("utf-16-le")
    return i32(len(units) // 2) + units


def cls(name):
    """A class id of format 4: a base type by its id, a class by its name."""
    base = {"Bool": 16, "Int": 17, "Float": 18, "String": 20, "Double": 23, "Array16": 50}
    if name in base:
        return struct.pack("B", base[name])
    return struct.pack("BB", 0, len(name)) + name.encode("ascii")


def header(level=0, fmt=4):
    return b"\xC4\x7B\x56\x78" + struct.pack("B", fmt) + (i32(level) if fmt >= 2 else b"")


def models(table):
    """table: list of (class name, kind or list of (member, class))."""
    out = i32(len(table))
    for name, members in table:
        out += cls(name)
        if isinstance(members, int):
            out += i32(members)
            continue
        out += i32(len(members))
        for member, member_class in members:
            out += string(member) + cls(member_class)
    return out


def document(root, table, body, level=0, fmt=4):
    return header(level, fmt) + cls(root) + models(table) + body


BOOK_MODELS = [
    ("Book", [("Number", "Int"), ("Leaf", "Leaf"), ("Kept", "Entries"), ("Plain", "Entries"),
              ("Blob", "Blob")]),
    ("Leaf", [("Int", "Int"), ("String", "String")]),
    ("Entries", -1),
    ("Blob", -2),
]


def leaf(number, text):
    return i32(number) + string(text)


def entries(next_id, items):
    out = i32(next_id)
    for item_id, number, text in items:
        out += cls("Leaf") + i32(item_id) + leaf(number, text)
    return out + cls("")


def book_body(kept=None, plain=None):
    kept = entries(6, [(0, 1, "a"), (5, 2, "b")]) if kept is None else kept
    plain = entries(1, [(0, 3, "c")]) if plain is None else plain
    blob = i32(3) + b"xyz" + i32(2) + b"\x00\xff" + i32(0)
    return i32(42) + leaf(7, "leaf") + kept + plain + blob


def book_text():
    return ("\ufeffKestrix#04I\n\nBook\n{\n  Int Number = 42;\n  Leaf Leaf = \n  {\n"
            "    Int Int = 7;\n    String String = \"leaf\";\n  };\n"
            "  Entries Kept = 6\n  {\n    Leaf 0 = \n    {\n      Int Int = 1;\n    };\n"
            "    Leaf 5 = \n    {\n      Int Int = 2;\n    };\n  };\n}\n").encode("utf-8")


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)

    tiny = document("Tiny", [("Tiny", [("Size", "Int"), ("Name", "String")])],
                    i32(7) + string("ab"))
    (out / "tiny.bin").write_bytes(tiny)

    book = document("Book", BOOK_MODELS, book_body())
    (out / "book.bin").write_bytes(book)
    (out / "book.txt").write_bytes(book_text())
    (out / "book.gz").write_bytes(gzip.compress(book, mtime=0))

    hostile = out / "hostile"
    hostile.mkdir(exist_ok=True)
    (hostile / "double.gz").write_bytes(gzip.compress(gzip.compress(book, mtime=0), mtime=0))
    # A model whose member is of its own class: read without consuming a byte, forever.
    (hostile / "selfmodel.bin").write_bytes(
        document("Book", [("Book", [("Loop", "Loop")]), ("Loop", [("Loop", "Loop")])], b""))
    # 10,000 lists, each the only entry of the one before.
    depth = 10000
    nested = i32(0) + (cls("Deep") + i32(0) + i32(0)) * depth + cls("") * (depth + 1)
    (hostile / "nested.bin").write_bytes(
        document("Book", [("Book", [("Kept", "Deep")]), ("Deep", -1)], nested))
    (hostile / "abstractroot.bin").write_bytes(
        document("AbstractThing", [("AbstractThing", [])], b""))
    (hostile / "abstractentry.bin").write_bytes(document(
        "Book", BOOK_MODELS + [("AbstractLeaf", [])],
        book_body(kept=i32(1) + cls("AbstractLeaf") + i32(0) + cls(""))))
    (hostile / "maxid.bin").write_bytes(document(
        "Book", BOOK_MODELS, book_body(kept=entries(0, [(0x7FFFFFFF, 1, "a")]))))
    # A list whose first entry is of a class it accepts and whose second is not.
    (hostile / "unacceptedafter.bin").write_bytes(document(
        "Book", BOOK_MODELS,
        book_body(kept=i32(6) + cls("Leaf") + i32(0) + leaf(1, "a") + cls("Book") + i32(1)
                  + book_body() + cls(""))))
    (hostile / "unaccepted.txt").write_bytes(
        ("Kestrix#04I\n\nBook\n{\n  Entries Kept = 1\n  {\n    Book 0 = \n    {\n    };\n"
         "  };\n}\n").encode("utf-8"))
    (hostile / "newer.bin").write_bytes(document("Book", BOOK_MODELS, book_body(), fmt=5))
    (hostile / "zero.bin").write_bytes(b"\xC4\x7B\x56\x78\x00")
    (hostile / "level.bin").write_bytes(document("Book", BOOK_MODELS, book_body(), level=1))

    write_installations(out)


INSTALLATION_MODELS = [("InstallationConfigData", [("Variant", "String"),
                                                  ("InstallationMedium", "Int"),
                                                  ("InstallTimeVersion", "String")])]


def installation(variant, medium, version):
    return document("InstallationConfigData", INSTALLATION_MODELS,
                    string(variant) + i32(medium) + string(version))


def write_installations(out):
    """Installation records: binary, gzip, text (a variant outside the table, medium 3), XML of
    schema version 1.0_0, and a binary one cut short."""
    folder = out / "installation"
    folder.mkdir(exist_ok=True)
    (folder / "binary").write_bytes(installation("Tolma", 2, "3.1"))
    (folder / "gzip").write_bytes(gzip.compress(installation("Vela", 1, "2.0"), mtime=0))
    (folder / "text").write_bytes(
        ("Kestrix#04I\n\nInstallationConfigData\n{\n  String Variant = \"Zeta\";\n"
         "  Int InstallationMedium = 3;\n}\n").encode("utf-8"))
    (folder / "xml").write_bytes(
        ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<Kestrix MajorVersion=\"4\" MinorVersion=\"1.0_0\" Creator=\"Kestrix Updater 1.0\">\r\n"
         "\t<InstallationConfigData>\r\n\t\t<Variant Value=\"Trial\" />\r\n"
         "\t\t<InstallationMedium Value=\"2\" />\r\n"
         "\t\t<InstallTimeVersion Value=\"0.9 &amp; beta\" />\r\n"
         "\t</InstallationConfigData>\r\n</Kestrix>\r\n").encode("utf-8"))
    (folder / "corrupt").write_bytes(installation("Tolma", 2, "3.1")[:-3])


if __name__ == "__main__":
    main()
