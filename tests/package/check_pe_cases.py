#!/usr/bin/python3
# The PE check against copies of the shipped DLL that each lack one property: every row takes it
# away as a build without it would (a flag cleared, a section marked, a reference removed) and
# expects exactly that property to fail; the untouched copy passes.
#   check_pe_cases.py CHECK_PE DLL VERSION
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile
import time

import pefile

# scripts/check-pe has no .py suffix, so it is loaded by an explicit source loader.
_loader = importlib.machinery.SourceFileLoader("check_pe", sys.argv[1])
check_pe = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_pe", _loader))
_loader.exec_module(check_pe)
DLL, VERSION = sys.argv[2], sys.argv[3]


def clear_characteristic(flag):
    def mutate(pe, _):
        pe.OPTIONAL_HEADER.DllCharacteristics &= ~flag
    return mutate


def mark_section(name, flag):
    def mutate(pe, _):
        section = [s for s in pe.sections if check_pe.section_name(s, pe) == name][0]
        section.Characteristics |= flag
    return mutate


def rename_section(old, new):
    def mutate(pe, _):
        section = [s for s in pe.sections if check_pe.section_name(s, pe) == old][0]
        section.Name = new.encode().ljust(8, b"\0")
    return mutate


def drop_directory(name):
    def mutate(pe, _):
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]
        directory.VirtualAddress = 0
        directory.Size = 0
    return mutate


def store_to_seh_chain(pe, _):
    text = [s for s in pe.sections if check_pe.section_name(s, pe) == ".text"][0]
    pe.set_bytes_at_rva(text.VirtualAddress, b"\x64\xa3\x00\x00\x00\x00")  # mov fs:[0], eax


def unread_canary(pe, symbols_path):
    symbols, header = check_pe.coff_symbols(check_pe.read_bytes(symbols_path))
    section, value = symbols["___stack_chk_guard"]
    guard = pe.OPTIONAL_HEADER.ImageBase + header.sections[section - 1].VirtualAddress + value
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for entry in block.entries:
            if entry.type == 3 and pe.get_dword_at_rva(entry.rva) == guard:
                pe.set_dword_at_rva(entry.rva, guard + 4)


def stamp_now(pe, _):
    pe.FILE_HEADER.TimeDateStamp = int(time.time())


def import_other_dll(pe, _):
    entry = [e for e in pe.DIRECTORY_ENTRY_IMPORT if e.dll.lower() == b"qvutils.dll"][0]
    pe.set_bytes_at_rva(entry.struct.Name, b"libssp0.dll")


def change_symbols(_, symbols_path):
    with open(symbols_path, "ab") as symbols:
        symbols.write(b"\0")


# (what is taken away, how, the property that must fail)
CASES = [
    ("nothing", None, []),
    ("the version resource", drop_directory("IMAGE_DIRECTORY_ENTRY_RESOURCE"), ["version"]),
    ("symbols apart: a debug section", rename_section(".CRT", ".debug_x"), ["symbols apart"]),
    ("symbols apart: another build's symbols", change_symbols, ["symbols apart"]),
    ("dynamic base", clear_characteristic(check_pe.DYNAMIC_BASE), ["ASLR"]),
    ("the relocation table", drop_directory("IMAGE_DIRECTORY_ENTRY_BASERELOC"), ["ASLR", "stack protection"]),
    ("NX compatible", clear_characteristic(check_pe.NX_COMPAT), ["DEP"]),
    ("no SEH declared", clear_characteristic(check_pe.NO_SEH), ["SEH"]),
    ("no handler registered", store_to_seh_chain, ["SEH"]),
    ("no writable code", mark_section(".text", check_pe.SCN_MEM_WRITE), ["no W+X section"]),
    ("no shared data", mark_section(".data", check_pe.SCN_MEM_SHARED), ["no shared writable section"]),
    ("the canary's reads", unread_canary, ["stack protection"]),
    ("the commit's date", stamp_now, ["reproducible time stamp"]),
    ("only the allowed imports", import_other_dll, ["imports and export"]),
]


def main():
    header = pefile.PE(DLL, fast_load=True)
    stamp = header.FILE_HEADER.TimeDateStamp
    header.close()
    wrong = []
    with tempfile.TemporaryDirectory() as folder:
        for what, mutate, expected in CASES:
            dll = os.path.join(folder, "host_manager.dll")
            symbols = dll + ".debug"
            shutil.copyfile(DLL + ".debug", symbols)
            if mutate is None:
                shutil.copyfile(DLL, dll)
            else:
                pe = pefile.PE(DLL)
                mutate(pe, symbols)
                pe.write(dll)
                pe.close()
            print(f"-- without {what}")
            failed = check_pe.check_dll(dll, VERSION, timestamp=stamp, allow_dirty=True)
            if failed != expected:
                wrong.append(f"without {what}: failed {failed}, expected {expected}")
    for line in wrong:
        print("WRONG " + line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
