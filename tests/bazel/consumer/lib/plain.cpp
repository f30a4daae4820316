// Includes no header of trelm's: no edit of a section recompiles it.
int plain() { return 0; }
