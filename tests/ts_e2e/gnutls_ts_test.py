"""GnuTLS clients (p11tool, certtool) against the library over the InCard/TS simulator:
tokens, certificates and private keys listed, --test-sign with both keys, and a
certificate and a request signed by certtool with the card key, checked by openssl.
GnuTLS starts modules with CKF_LIBRARY_CANT_CREATE_OS_THREADS set.

    gnutls_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import CNS_ID, DS_ID, PIN, Checks, TsInstallation, leaks, run  # noqa: E402

check = Checks()


def uri_id(key_id):
    return "".join("%%%s" % key_id[i:i + 2].upper() for i in range(0, len(key_id), 2))


def main(library, src, decipher):
    for tool in ("p11tool", "certtool", "openssl"):
        if shutil.which(tool) is None:
            print("%s is not installed" % tool)
            return 77
    if os.environ.get("TAVO_CLIENT_PRELOAD"):
        # libp11-kit, which every GnuTLS tool loads, deadlocks on the C library's locale
        # lock under the sanitizer runtime: the release build runs these clients
        print("GnuTLS clients do not run with the sanitizer runtime preloaded")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-ts-gnutls-")
    with TsInstallation(library, src) as inst:
        env = dict(inst.env, GNUTLS_PIN=PIN)

        def p11tool(*args):
            return run("p11tool", "--provider", inst.module, *args, env=env)

        def f(name):
            return os.path.join(work, name)

        rc, out = p11tool("--list-tokens")
        check("--list-tokens shows the card's token",
              rc == 0 and "Label: TS TEST TOKEN" in out and "Serial: 1234567890ABCDEF" in out
              and "Requires login" in out, out)

        rc, out = p11tool("--list-all-certs", "pkcs11:token=TS%20TEST%20TOKEN")
        check("--list-all-certs lists both certificates",
              rc == 0 and out.count("Type: X.509 Certificate") == 2 and "RSA-1024" in out and "RSA-2048" in out, out)

        rc, out = p11tool("--list-privkeys", "pkcs11:token=TS%20TEST%20TOKEN")
        check("no private key before login", "Private key" not in out, out)
        rc, out = p11tool("--login", "--list-privkeys", "pkcs11:token=TS%20TEST%20TOKEN")
        check("--login --list-privkeys lists both private keys",
              rc == 0 and out.count("Type: Private key") == 2 and "CKA_ALWAYS_AUTH" in out, out)

        for label, key_id in (("CNS key", CNS_ID), ("DS key (always authenticate)", DS_ID)):
            rc, out = p11tool("--login", "--test-sign", "pkcs11:id=%s;type=private" % uri_id(key_id))
            check("--test-sign with the %s" % label,
                  rc == 0 and "Signing using RSA-SHA256... ok" in out
                  and "Verifying against public key in the token... ok" in out, out)

        key = "pkcs11:id=%s;type=private" % uri_id(CNS_ID)
        rc, out = p11tool("--export", "pkcs11:id=%s;type=cert" % uri_id(CNS_ID), "--outfile", f("card.pem"))
        rc2, card_pub = run("openssl", "x509", "-in", f("card.pem"), "-noout", "-pubkey")
        check("--export gives the card certificate", rc == 0 and rc2 == 0 and "PUBLIC KEY" in card_pub, out + card_pub)

        with open(f("ca.tmpl"), "w") as fh:
            fh.write('cn = "tavo card test CA"\nserial = 7\nexpiration_days = 30\nca\ncert_signing_key\n')
        rc, out = run("certtool", "--provider", inst.module, "--generate-self-signed", "--load-privkey", key,
                      "--template", f("ca.tmpl"), "--outfile", f("ca.pem"), env=env)
        rc2, out2 = run("openssl", "verify", "-CAfile", f("ca.pem"), f("ca.pem"))
        rc3, ca_pub = run("openssl", "x509", "-in", f("ca.pem"), "-noout", "-pubkey")
        check("certtool signs a certificate with the card key; openssl verifies it",
              rc == 0 and rc2 == 0 and ": OK" in out2 and ca_pub == card_pub, out + out2 + ca_pub)

        with open(f("req.tmpl"), "w") as fh:
            fh.write('cn = "tavo card user"\nsigning_key\n')
        rc, out = run("certtool", "--provider", inst.module, "--generate-request", "--load-privkey", key,
                      "--template", f("req.tmpl"), "--outfile", f("req.pem"), env=env)
        rc2, out2 = run("openssl", "req", "-in", f("req.pem"), "-verify", "-noout")
        check("certtool signs a request with the card key; openssl verifies it",
              rc == 0 and rc2 == 0 and "verify OK" in out2.replace("Certificate request self-signature ", ""),
              out + out2)

        text = inst.deciphered_log(decipher)
        check("the library was started without threads of its own",
              "CKF_LIBRARY_CANT_CREATE_OS_THREADS is set: no thread is needed" in text, text[-2000:])
        found = leaks(text, [PIN])
        check("the deciphered log holds no PIN", not found, "found: %r" % found)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
