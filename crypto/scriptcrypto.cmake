# Script crypto modules (hex, hmac, aes, rsa, der, zlib, ecdhlib): pure script
# over the native libraries; embedded through tools/chunkpack/manifest.txt.
tavo_add_spec(hex_spec.lua)
tavo_add_spec(hmac_spec.lua)
tavo_add_spec(aes_spec.lua)
tavo_add_spec(rsa_spec.lua)
tavo_add_spec(ecdhlib_spec.lua)
tavo_add_spec(der_x509_spec.lua)
# Benchmark (not run by ctest): build/tools/tavoscript/tavoscript crypto/scriptcrypto_bench.lua
