#!/usr/bin/env python3
"""Makes the seed files of the fuzz targets that are easier to build than to
keep by hand: cabinets with names that a hostile site might send (gcab
refuses to write those), and index files of both formats. Run it from
anywhere; it rewrites its files in the folders beside it. The gcab-made
cabinets come from gcab itself (mszip.cab: "gcab -c -z" of a.txt,
data/BotPack.u and an empty file; stored.cab: "gcab -c" without compression)
and mksite_pack1.cab, like the mksite_* index files, from kelvora-mksite."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def cabinet(members):
    """An uncompressed one-folder cabinet; members: [(name, bytes)]."""
    data = b''.join(body for _, body in members)
    files = b''
    offset = 0
    for name, body in members:
        files += struct.pack('<IIHHHH', len(body), offset, 0, 0x5B8F, 0x24BC, 0x20) + name.encode('latin-1') + b'\0'
        offset += len(body)
    header_size, folder_size = 36, 8
    coff_files = header_size + folder_size
    data_start = coff_files + len(files)
    block = struct.pack('<IHH', 0, len(data), len(data)) + data
    total = data_start + len(block)
    header = b'MSCF' + struct.pack('<IIIIIBBHHHHH', 0, total, 0, coff_files, 0, 3, 1, 1, len(members), 0, 0x4B45, 0)
    folder = struct.pack('<IHH', data_start, 1, 0)
    return header + folder + files + block


def fstr(text):
    raw = text.encode('latin-1')
    return struct.pack('<i', len(raw)) + raw


def entry(name, time, size, archive, kind):
    return fstr(name) + struct.pack('<Q', time) + struct.pack('<i', size) + fstr(archive) + bytes([kind])


def block(entries):
    return struct.pack('<i', len(entries)) + b''.join(entries)


def node(index_entries, name, children):
    out = b''
    if index_entries is None:
        out += b'\0'
    else:
        out += b'\1' + block(index_entries)
    return out + fstr(name) + struct.pack('<i', len(children)) + b''.join(children)


def write(path, data):
    with open(os.path.join(HERE, path), 'wb') as f:
        f.write(data)


# 2026-01-01 as a FILETIME.
T = 134116992000000000

cabs = {
    'climb.cab': [('ok.txt', b'fine\n'), ('..\\..\\..\\..\\..\\escaped.txt', b'out\n')],
    'inner_climb.cab': [('data\\..\\..\\up.txt', b'up\n')],
    'absolute.cab': [('\\abs.txt', b'abs\n')],
    'slash_absolute.cab': [('/tmp/abs.txt', b'abs\n')],
    'drive.cab': [('C:\\drive.txt', b'drive\n')],
    'case_twins.cab': [('Readme.txt', b'first\n'), ('README.TXT', b'second, longer\n')],
    'file_then_folder.cab': [('dir', b'a file\n'), ('dir\\inner.txt', b'inner\n')],
    'dots.cab': [('.\\a\\.\\b.txt', b'dots\n'), ('...', b'three dots\n')],
}
for name, members in cabs.items():
    write('cabs/' + name, cabinet(members))

# Inputs that once stopped a run on a false finding, replayed first: real
# members in a folder named like a temporary file, reached through repeated
# separators and "." components.
os.makedirs(os.path.join(HERE, 'cabs', 'regressions'), exist_ok=True)
write('cabs/regressions/temp_named_folder.cab', cabinet([
    ('keep.cabpart-ab12cd34\\\\m.txt', b'member\n'),
    ('keep.cabpart-ab12cd34\\.\\n.txt', b'member\n'),
    ('keep.cabpart-ab12cd34\\\\\\o.txt', b'member\n'),
]))

sync = block([
    entry('a.txt', T, 6, '', 0),
    entry('botpack.u', T, 120, 'data.cab', 0),
    entry('town.map', T, 80, 'data.cab', 0),
    entry('maps', T, 0, '', 1),
    entry('cache', T, 0, '', 2),
    entry('Upper.TXT', T, 3, '', 0),
])
write('sync_index/index.sync', sync)
write('sync_index/empty.sync', block([]))
write('sync_index/recursive.sync', block([
    entry('data\\botpack.u', T, 10, '', 0),
    entry('data\\maps', T, 0, '', 1),
    entry('data\\maps\\town.map', T, 10, 'maps.cab', 0),
]))
write('sync_index/climbing.sync', block([entry('..\\evil', T, 1, '', 0)]))
midx = node([entry('a.txt', T, 6, '', 0), entry('data', T, 0, '', 1)], '', [
    node([entry('botpack.u', T, 100, 'data.cab', 0), entry('maps', T, 0, '', 1)], 'data', [
        node([entry('town.map', T, 50, '', 0)], 'maps', []),
    ]),
    node([entry('other.dat', T, 5, '', 0)], '', []),
])
write('sync_index/index.midx', midx)
write('sync_index/no_index_node.midx', node([], '', [node(None, 'data', [])]))
