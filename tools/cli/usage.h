// The tool's usage text, with an example for each command.
#ifndef CMIFARE_TOOLS_CLI_USAGE_H
#define CMIFARE_TOOLS_CLI_USAGE_H

namespace cmifare_cli {

inline constexpr char kUsageText[] =
    "usage: cmifare [options] COMMAND [operands]\n"
    "\n"
    "commands:\n"
    "  seek                        the card's UID\n"
    "      cmifare seek\n"
    "  auth SECTOR a|b KEY         try a key on a sector\n"
    "      cmifare auth 1 a FFFFFFFFFFFF\n"
    "  read BLOCK [-k a:KEY|b:KEY] a block as hex and text; a trailer decoded too (without -k:\n"
    "                              the default keys)\n"
    "      cmifare read 7 -k a:FFFFFFFFFFFF\n"
    "  write BLOCK HEX32 -k a:KEY|b:KEY\n"
    "                              write a block, read it back and compare\n"
    "      cmifare write 4 00112233445566778899AABBCCDDEEFF -k a:FFFFFFFFFFFF\n"
    "  keys [-d DICT]... [-k KEY]... [--no-default] [-o KEYFILE]\n"
    "                              the key A and key B of every sector\n"
    "      cmifare keys -d site.dic -o card.keys\n"
    "  dump FILE [-d DICT]... [-k KEY]... [--format bin|eml|json]\n"
    "                              the whole card, with the keys that opened it\n"
    "      cmifare dump card.json -d card.keys\n"
    "  restore FILE [-d DICT]... [-k KEY]... [--trailers] [--dry-run]\n"
    "          [--allow-irreversible] [--force]\n"
    "                              write back the blocks of a dump that differ, each verified\n"
    "      cmifare restore card.json --dry-run\n"
    "  raw MODULE COMMAND [HEX]    send any frame and show the reply's fields\n"
    "      cmifare raw 5 0x30\n"
    "\n"
    "options:\n"
    "  --device PATH     the reader's serial line (default /dev/ttyMT2)\n"
    "  --baud RATE       line rate in bit/s (default 3500000)\n"
    "  --size TYPE       mini, 1k (default), 2k or 4k; restore takes it from the file\n"
    "  --trace FILE      a line per frame or time-out to FILE (- for standard error)\n"
    "  --json            one JSON object per line on standard output\n"
    "  --quiet           no progress or notes on standard error\n"
    "  --help, --version\n"
    "\n"
    "exit status: 0 done; 1 the card said no (no card, key refused, block refused, partial\n"
    "dump, read-back mismatch, a write the safety rules refuse); 2 usage error, or a file\n"
    "that cannot be read or written; 3 the reader or the line failed (device, no reply,\n"
    "write error)\n";

}  // namespace cmifare_cli

#endif  // CMIFARE_TOOLS_CLI_USAGE_H
