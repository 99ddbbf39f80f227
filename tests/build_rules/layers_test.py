#!/usr/bin/env python3
"""The layers hold: bypasses planted one at a time fail, naming their file.

    layers_test.py --build <build folder> [unittest arguments]

Includes are tried by compiling one planted file with the real flags of a
file of the layer it pretends to be in (compile_commands.json of the build
folder, -fsyntax-only); calls by adding a planted object to a copy of a
layer's archive and running the symbol check over it; the relative includes,
include cycles and the README's list of the layers by running their scripts
over a scratch copy of the tree.
"""

import argparse
import json
import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = None


def compile_command(folder):
    """The compiler's arguments for a file of src/<folder> (no output, no
    dependency file), and the folder it runs in."""
    for entry in json.loads((BUILD / 'compile_commands.json').read_text()):
        file = pathlib.Path(entry['file'])
        if file.parent == ROOT / 'src' / folder:
            args = shlex.split(entry['command'])
            while not pathlib.Path(args[0]).name.startswith(('clang', 'g++', 'gcc', 'c++')):
                args.pop(0)  # the compiler cache
            out, skip = [], False
            for a in args:
                if skip:
                    skip = False
                elif a in ('-o', '-MF', '-MT', '-MQ'):
                    skip = True
                elif a not in ('-c', '-MD', '-MMD', str(file), entry['file']):
                    out.append(a)
            return out, entry['directory']
    raise AssertionError(f'no file of src/{folder} in compile_commands.json')


def plant(text, name='plant.cpp'):
    folder = pathlib.Path(tempfile.mkdtemp(prefix='ko-layer-plant-'))
    path = folder / name
    path.write_text(text)
    return path


def syntax(folder, text):
    """Compiles a file planted as one of src/<folder>: (ok, its path, output)."""
    args, cwd = compile_command(folder)
    path = plant(text)
    try:
        run = subprocess.run(args + ['-fsyntax-only', str(path)], cwd=cwd, capture_output=True,
                             text=True)
        return run.returncode == 0, str(path), run.stderr
    finally:
        shutil.rmtree(path.parent)


def scratch_tree(parts=('src', 'scripts', 'cmake', 'README.md')):
    folder = pathlib.Path(tempfile.mkdtemp(prefix='ko-layer-tree-'))
    for p in parts:
        if (ROOT / p).is_dir():
            shutil.copytree(ROOT / p, folder / p, symlinks=True)
        else:
            shutil.copy2(ROOT / p, folder / p)
    return folder


class IncludeRoots(unittest.TestCase):
    # (the layer a file pretends to be in, a header it may include, a header
    # above or beside it, in the spelling tried)
    CASES = [
        ('klv3/transport', '#include "klv3/transport/kelvane3_error.h"',
         '#include "koserver/klv3cmd/tree.h"'),
        ('klv3/transport', '#include <klv3/transport/kelvane3_error.h>',
         '#include <koserver/klv3cmd/tree.h>'),
        ('klv3/transport', '#include "common/unique_fd.h"',
         '#include "klv3/setup/kelvane3_sysconfig.h"'),
        ('klv3/dma', '#include "klv3/card/kelvane3_lut.h"',
         '#include "klv3/scope/kelvane3_scope_frames.h"'),
        ('unified/sinks', '#include "unified/handles/unified.h"',
         '#include "unified/sources/test_source.h"'),
        ('koserver/klv3cmd/channel', '#include "koserver/klv3cmd/common/keywords.h"',
         '#include "koserver/klv3cmd/tree.h"'),
        ('koserver/klv3cmd/dma', '#include "koserver/klv3cmd/system/config_cmds.h"',
         '#include "koserver/klv3cmd/calib/calib_cmds.h"'),
        ('vyld/views/image2d', '#include "vyld/views/graph/graph.h"',
         '#include "vyld/views/klv3/mca_view.h"'),
        ('vyld/views/graph', '#include "vyld/views/common/views.h"',
         '#include "vyld/views/image2d/view2d.h"'),
        ('vyld/views/common', '#include "vyld/views/common/update.h"',
         '#include "vyld/views/main_loop.h"'),
        ('lang', '#include "session_api/session_api.h"', '#include "unified/handles/unified.h"'),
        ('datamod', '#include "common/unique_fd.h"', '#include "lang/parse_tree.h"'),
        # The file libraries report to their callers, and the session server
        # and the client library stand on the session API alone.
        ('files', '#include "files/detfile.h"', '#include "session_api/session_api.h"'),
        ('session', '#include "session_api/session_api.h"', '#include "lang/scanner.h"'),
        ('client', '#include "session_api/session_api.h"', '#include "lang/variables.h"'),
    ]

    def test_an_include_up_or_sideways_does_not_compile(self):
        for folder, allowed, refused in self.CASES:
            with self.subTest(folder=folder, include=refused):
                ok, path, out = syntax(folder, allowed + '\nint planted_allowed;\n')
                self.assertTrue(ok, f'{allowed} from src/{folder} should compile:\n{out}')
                ok, path, out = syntax(folder, '\n' + refused + '\n')
                self.assertFalse(ok, f'{refused} from src/{folder} compiled')
                self.assertIn(f'{path}:2', out)
                self.assertIn('not found', out)

    def test_no_target_sees_the_whole_of_src(self):
        src = str(ROOT / 'src')
        for entry in json.loads((BUILD / 'compile_commands.json').read_text()):
            if not entry['file'].startswith(src + '/'):
                continue
            for a in shlex.split(entry['command']):
                for flag in ('-I', '-isystem', '-iquote'):
                    if a.startswith(flag) and a[len(flag):].rstrip('/') == src:
                        self.fail(f'{entry["file"]} compiles with {a}')


class SymbolCheck(unittest.TestCase):

    def layers(self):
        lines = (BUILD / 'layers.txt').read_text().splitlines()
        return {line.split()[0]: line for line in lines}

    def check(self, layers_file):
        return subprocess.run([sys.executable, str(ROOT / 'scripts/layer-symbols'),
                               str(layers_file)], capture_output=True, text=True)

    def test_every_layer_calls_downward(self):
        run = self.check(BUILD / 'layers.txt')
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_a_call_up_declared_by_hand_fails_naming_symbol_file_and_line(self):
        # (the layer, the call it makes of a layer above or beside it)
        cases = [
            ('klv3/transport', 'ko_klv3_transport', 'int klv3_set_num_chan(int, int);',
             'klv3_set_num_chan(0, 1)', 'klv3_set_num_chan(int, int)'),
            ('klv3/dma', 'ko_klv3_dma', 'int klv3_scope_settings_to_mod(int);',
             'klv3_scope_settings_to_mod(0)', 'klv3_scope_settings_to_mod(int)'),
            ('datamod', 'ko_datamod', 'int klv3_get_num_chan(int);', 'klv3_get_num_chan(0)',
             'klv3_get_num_chan(int)'),
            # The views' table, the graphs and the 2D views: each a layer.
            ('vyld/views/common', 'ko_vyld_views_common', 'int dis_1d(int, int);',
             'dis_1d(0, -1)', 'dis_1d(int, int)'),
            ('vyld/views/graph', 'ko_vyld_views_graph',
             'struct MainWin; int dis_2d_pal(int, int, int, MainWin *);',
             'dis_2d_pal(0, 1, 1, nullptr)', 'dis_2d_pal(int, int, int, MainWin*)'),
            ('vyld/views/image2d', 'ko_vyld_views_image2d', 'int rt_gtk_main();',
             'rt_gtk_main()', 'rt_gtk_main()'),
            # Declared weak, the reference links with or without the layer
            # above: a call all the same.
            ('klv3/transport', 'ko_klv3_transport',
             'int klv3_set_num_chan(int, int) __attribute__((weak));',
             'klv3_set_num_chan ? klv3_set_num_chan(0, 1) : 0', 'klv3_set_num_chan(int, int)'),
            # Sideways between two measurement families, and from a
            # subtree of the kelvane3 commands up to another's.
            ('calib/noise', 'ko_calib_noise',
             'namespace ko::calib { int stream_channel(int, int, int); }',
             'ko::calib::stream_channel(0, 1, 2)', 'ko::calib::stream_channel(int, int, int)'),
            ('koserver/klv3cmd/channel', 'ko_koserver_klv3cmd_channel',
             'int kelvane3_trigger_b_change(int, int, int, int, int, int, int);',
             'kelvane3_trigger_b_change(0, 0, 0, 0, 0, 0, 0)',
             'kelvane3_trigger_b_change(int, int, int, int, int, int, int)'),
            # An object without line tables: the file and the symbol all
            # the same.
            ('klv3/dma', 'ko_klv3_dma', 'int klv3_scope_settings_to_mod(int);',
             'klv3_scope_settings_to_mod(0)', 'klv3_scope_settings_to_mod(int)', ['-g0']),
        ]
        layers = self.layers()
        for folder, target, declaration, call, name, *flags in cases:
            flags = flags[0] if flags else []
            with self.subTest(target=target, call=name, flags=flags):
                self.assertIn(target, layers)
                work = pathlib.Path(tempfile.mkdtemp(prefix='ko-layer-call-'))
                try:
                    source = work / 'planted_call.cpp'
                    source.write_text(f'{declaration}\nint planted_{target}() {{ return {call}; }}\n')
                    args, cwd = compile_command(folder)
                    args += flags
                    subprocess.run(args + ['-c', str(source), '-o', str(work / 'planted_call.cpp.o')],
                                   cwd=cwd, check=True, capture_output=True)
                    _, archive, _, *linked = layers[target].split()
                    copy = work / pathlib.Path(archive).name
                    shutil.copy2(archive, copy)
                    subprocess.run(['ar', 'r', str(copy), str(work / 'planted_call.cpp.o')],
                                   check=True, capture_output=True)
                    lines = [l for t, l in layers.items() if t != target]
                    lines.append(' '.join([target, str(copy), str(work)] + linked))
                    (work / 'layers.txt').write_text('\n'.join(lines) + '\n')
                    run = self.check(work / 'layers.txt')
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    wrong = [l for l in run.stdout.splitlines() if 'planted_call.cpp' in l]
                    self.assertEqual(len(wrong), 1, run.stdout)
                    self.assertIn(name, wrong[0])
                    self.assertIn(target, wrong[0])
                    # The call's line, where the object has line tables;
                    # else the file.
                    debug = [a for a in args if a.startswith('-g')]
                    if debug and debug[-1] != '-g0':
                        self.assertIn('planted_call.cpp:2: ', wrong[0])
                    else:
                        self.assertRegex(wrong[0], r'^\S*/planted_call\.cpp: ')
                finally:
                    shutil.rmtree(work)


class IncludeScan(unittest.TestCase):

    def check_layers(self, tree):
        return subprocess.run([str(tree / 'scripts/check-layers')], capture_output=True, text=True)

    def test_the_tree_has_no_relative_include_and_no_cycle(self):
        run = self.check_layers(ROOT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_planted_relative_includes_and_cycles_are_named_by_file_and_line(self):
        # (the file planted in, its line, what it names)
        cases = [
            ('src/klv3/transport/planted.cpp', '#include "../../koserver/klv3cmd/tree.h"',
             'src/klv3/transport/planted.cpp:1: includes "../../koserver/klv3cmd/tree.h"'),
            ('src/koserver/klv3cmd/common/planted.h', '#include "koserver/klv3cmd/tree.h"',
             'src/koserver/klv3cmd/common/planted.h:1: includes koserver/klv3cmd/tree.h, one '
             'arrow of an include cycle in src/koserver/klv3cmd'),
            ('src/vyld/views/common/planted.h', '#include "vyld/views/image2d/view2d.h"',
             'src/vyld/views/common/planted.h:1: includes vyld/views/image2d/view2d.h, one '
             'arrow of an include cycle in src/vyld/views'),
            ('src/klv3/card/planted.cpp', '#include "klv3/setup/kelvane3_sysconfig.h"',
             'src/klv3/card/planted.cpp:1: includes klv3/setup/kelvane3_sysconfig.h, one arrow '
             'of an include cycle in src/klv3'),
            # Spellings that compile past the include roots: an absolute
            # path, and a relative one named by a macro.
            ('src/klv3/transport/planted.cpp',
             f'#include "{ROOT}/src/klv3/setup/kelvane3_check.h"',
             'src/klv3/transport/planted.cpp:1: includes "/'),
            # Other spellings of the directive: the digraph of '#', a
            # comment or a spliced line between its words, #import.
            ('src/klv3/transport/planted.cpp', '%:include "../setup/kelvane3_check.h"',
             'src/klv3/transport/planted.cpp:1: includes "../setup/kelvane3_check.h"'),
            ('src/klv3/transport/planted.cpp', '#/**/include /**/ "../setup/kelvane3_check.h"',
             'src/klv3/transport/planted.cpp:1: includes "../setup/kelvane3_check.h"'),
            ('src/klv3/transport/planted.cpp', '// a/*b\n# \\\ninclude "../setup/kelvane3_check.h"',
             'src/klv3/transport/planted.cpp:2: includes "../setup/kelvane3_check.h"'),
            ('src/klv3/transport/planted.cpp', '#import "../setup/kelvane3_check.h"',
             'src/klv3/transport/planted.cpp:1: includes "../setup/kelvane3_check.h"'),
            ('src/klv3/transport/planted.cpp',
             '#define PLANTED_H "../setup/kelvane3_check.h"\n#include PLANTED_H',
             'src/klv3/transport/planted.cpp:2: includes a header named by a macro'),
        ]
        tree = scratch_tree(('src', 'scripts'))
        try:
            for file, line, named in cases:
                with self.subTest(file=file):
                    (tree / file).write_text(line + '\n')
                    try:
                        run = self.check_layers(tree)
                    finally:
                        (tree / file).unlink()
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(named, run.stderr)
            # A header of another layer reached through a link in a layer's
            # own folder: the link's own name is all an include shows.
            with self.subTest(file='a symbolic link'):
                link = tree / 'src/klv3/transport/planted.h'
                link.symlink_to('../setup/kelvane3_check.h')
                try:
                    run = self.check_layers(tree)
                finally:
                    link.unlink()
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn('src/klv3/transport/planted.h:1: is a symbolic link', run.stderr)
        finally:
            shutil.rmtree(tree)


class Readme(unittest.TestCase):

    def test_the_readme_lists_the_layers_of_the_build(self):
        run = subprocess.run([str(ROOT / 'scripts/readme-layers'), '--check'],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_layer_added_to_the_build_alone_fails_the_readme(self):
        tree = scratch_tree(('scripts', 'cmake', 'README.md'))
        try:
            layers = tree / 'cmake/layers.cmake'
            text = layers.read_text()
            layers.write_text(text.replace('< setup"', '< setup < planted"', 1))
            run = subprocess.run([str(tree / 'scripts/readme-layers'), '--check'],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn('README.md', run.stderr)
        finally:
            shutil.rmtree(tree)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True, type=pathlib.Path)
    known, rest = parser.parse_known_args()
    BUILD = known.build.resolve()
    unittest.main(argv=[sys.argv[0]] + rest)
