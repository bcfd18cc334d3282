"""Encodes the management schemas' golden rows with the Python run time.

Input lines: "<full type name>\t<text format>". For each, two output lines: the hex of
the encoding, and the hex after parsing those bytes and encoding them again.
With --reserialize: parses standard input as a settings list and writes it back."""
import glob
import importlib
import os
import sys

from google.protobuf import symbol_database, text_format

here = os.environ["PYTHONPATH"].split(":")[0]
for path in sorted(glob.glob(os.path.join(here, "*_pb2.py"))):
    importlib.import_module(os.path.basename(path)[:-3])
db = symbol_database.Default()


def hexbytes(b):
    return " ".join("%02X" % c for c in b)


if len(sys.argv) > 1 and sys.argv[1] == "--reserialize":
    msg = db.GetSymbol("cnx9_settings.settings_list")()
    msg.ParseFromString(sys.stdin.buffer.read())
    sys.stdout.buffer.write(msg.SerializePartialToString())
    sys.exit(0)

for line in sys.stdin.read().splitlines():
    type_name, text = line.split("\t", 1)
    msg = db.GetSymbol(type_name)()
    text_format.Parse(text, msg)
    data = msg.SerializePartialToString()
    print(hexbytes(data))
    back = db.GetSymbol(type_name)()
    back.MergeFromString(data)
    print(hexbytes(back.SerializePartialToString()))
