/* Links the installed library and sums a known frame: seek, 1E 00 08 05 00 FF 30, checksum 5A. */
#include <stdio.h>

#include <cmifare.h>

int main(void) {
  static const char kSeek[] = {0x1E, 0x00, 0x08, 0x05, 0x00, (char)0xFF, 0x30};
  const int sum = GetChkSum(kSeek, sizeof kSeek);
  printf("GetChkSum of a seek frame: %02X\n", sum);
  return sum == 0x5A && FD_COM == -1 ? 0 : 1;
}
