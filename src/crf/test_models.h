// Small hand-written models shared by the CRF tests.
#pragma once

namespace lumeth {

// Two labels, xsize 2, a unigram template with a space in it (so one
// feature string has spaces) and the plain bigram template.
inline constexpr char kSmallTextModel[] =
    "version: 100\n"
    "cost-factor: 1\n"
    "maxid: 8\n"
    "xsize: 2\n"
    "\n"
    "B\n"
    "I\n"
    "\n"
    "U00: %x[0,1]\n"
    "B\n"
    "\n"
    "0 B\n"
    "4 U00: a b\n"
    "\n"
    "0.5000000000000000\n"
    "-0.2500000000000000\n"
    "0.0000000000000000\n"
    "1.0000000000000000\n"
    "0.1250000000000000\n"
    "-1e-3\n"
    "2\n"
    "3.5\n";

}  // namespace lumeth
