// The ".interop.plugin" script that gives a private copy of the library one reader
// holding the standard fake token (user PIN 1234), served by the embedded engine.
#pragma once

inline constexpr char kFakeTokenPlugin[] =
    "ABCDEF1234567890\npackage.path = '" TAVO_SOURCE_DIR "/?.lua;' .. package.path\n"
    "local slots = require 'pkcs11.testing.fake_slot'\nlocal fake = require 'pkcs11.testing.fake_token'\n"
    "local d = slots.new { readers = 1 }\np11.register_slot_driver(d)\n"
    "d:initialize(p11, nil, nil, p11.cfg)\nd:insert(1, fake.standard())\n";
