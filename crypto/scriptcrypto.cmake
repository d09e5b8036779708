# Script crypto modules (hex, hmac, aes, rsa, der, zlib, ecdhlib): pure script
# over the native libraries; embedded through tools/chunkpack/manifest.txt.
tavo_add_spec(hex_spec.lua)
tavo_add_spec(hmac_spec.lua)
tavo_add_spec(aes_spec.lua)
