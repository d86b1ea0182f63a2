// Mnemonics of RR types and classes.
#pragma once

// Shared by type_name, class_name and duration_text: each call of the three
// overwrites the text an earlier call returned.
extern char name_text_buffer[40];

// The mnemonic of an RR type, or its number in decimal in name_text_buffer.
const char* type_name(int type);
// "IN", "ANY", or the number in decimal in name_text_buffer.
const char* class_name(int cls);
