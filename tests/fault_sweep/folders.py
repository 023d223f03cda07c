"""The folders of a sweep: the templates each run starts from, the sweep's
keys, what a folder holds, and the FUSE file system for the runs on it."""

import dataclasses
import os
import random
import shutil
import stat
import subprocess
import time

from .cases import INPUTS, OLD_OUTPUT_MODES, OLD_PUBLIC_KEY_MODE, OPERATIONS, OTHER_FILE, command_args

NOTES = b"a file the operations leave alone\n"


def snapshot(directory):
    """{name: (mode, content)} of a folder's entries; content None for what is
    not a regular file."""
    result = {}
    for name in os.listdir(directory):
        st = os.lstat(os.path.join(directory, name))
        content = None
        if stat.S_ISREG(st.st_mode):
            with open(os.path.join(directory, name), "rb") as f:
                content = f.read()
        result[name] = (stat.S_IMODE(st.st_mode) | stat.S_IFMT(st.st_mode), content)
    return result


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def input_content(ctx, name):
    """The content of one of the inputs, as the templates hold it."""
    return read_bytes(os.path.join(ctx.templates["encrypt"], name))


def run_tool(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=None
                          if data is not None else subprocess.DEVNULL, check=False)


def openssl_decrypt(ctx, encrypted):
    """The content of an encrypted file, decrypted with the openssl command
    line and the sweep's private key; None if it cannot be."""
    if len(encrypted) < 528:
        return None
    unwrap = run_tool([ctx.openssl, "pkeyutl", "-decrypt", "-inkey", ctx.private_key,
                       "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                       "-pkeyopt", "rsa_mgf1_md:sha256"], encrypted[:512])
    if unwrap.returncode != 0 or len(unwrap.stdout) != 32:
        return None
    content = run_tool([ctx.openssl, "enc", "-d", "-aes-256-cfb", "-K", unwrap.stdout.hex(),
                        "-iv", encrypted[512:528].hex()], encrypted[528:])
    return content.stdout if content.returncode == 0 else None


def public_key_of(ctx, private_pem):
    result = run_tool([ctx.openssl, "pkey", "-pubout"], private_pem)
    return result.stdout if result.returncode == 0 else None


def make_key_pairs(ctx, root):
    """Three pairs made by the program, each checked with openssl: the one
    the templates use, the stand-in, and the old pair generate-keys replaces."""
    keys, makers = {}, {}
    for which in ("pair", "standin", "old"):
        d = os.path.join(root, "keys-" + which)
        os.makedirs(d)
        makers[which] = subprocess.Popen([ctx.cli, "generate-keys"], cwd=d, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    for which, p in makers.items():
        _, err = p.communicate(timeout=120)
        d = os.path.join(root, "keys-" + which)
        if p.returncode != 0:
            raise SystemExit("fault sweep: cannot make a key pair for the sweep: %s" % err.decode(errors="replace"))
        private = read_bytes(os.path.join(d, "privateKey.txt"))
        public = read_bytes(os.path.join(d, "publicKey.txt"))
        if public_key_of(ctx, private) != public:
            raise SystemExit("fault sweep: generate-keys made a pair that does not match (%s)" % d)
        keys[which] = d
    return keys


def put(directory, name, content, mode):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


def fill_generate_template(t, keys):
    """generate-keys --force over the pair "old", whose public key has a mode of its own."""
    shutil.copy(os.path.join(keys["old"], "privateKey.txt"), t)
    shutil.copy(os.path.join(keys["old"], "publicKey.txt"), t)
    os.chmod(os.path.join(t, "privateKey.txt"), 0o600)
    os.chmod(os.path.join(t, "publicKey.txt"), OLD_PUBLIC_KEY_MODE)
    put(t, OTHER_FILE, NOTES, 0o644)


def fill_encrypt_template(t, keys, inputs):
    """encrypt: outputs a and c exist with modes of their own, b's does not."""
    shutil.copy(os.path.join(keys["pair"], "publicKey.txt"), t)
    for name, content in inputs.items():
        put(t, name, content, 0o644)
        if name[0] in OLD_OUTPUT_MODES:
            put(t, name + ".enc", b"an older %s.enc\n" % name.encode() * 50, OLD_OUTPUT_MODES[name[0]])
    put(t, OTHER_FILE, NOTES, 0o644)


def encrypted_by_the_program(ctx, root, keys, inputs):
    """{name: the input encrypted by the program}, each checked with openssl."""
    scratch = os.path.join(root, "encrypting")
    os.makedirs(scratch)
    shutil.copy(os.path.join(keys["pair"], "publicKey.txt"), scratch)
    for name, content in inputs.items():
        put(scratch, name, content, 0o644)
    done = subprocess.run([ctx.cli] + command_args("encrypt"), cwd=scratch, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit("fault sweep: cannot encrypt the inputs: %s" % done.stderr.decode(errors="replace"))
    encrypted = {}
    for name, content in inputs.items():
        encrypted[name] = read_bytes(os.path.join(scratch, name + ".enc"))
        if openssl_decrypt(ctx, encrypted[name]) != content:
            raise SystemExit("fault sweep: openssl does not decrypt what the program encrypted (%s)" % name)
    shutil.rmtree(scratch)
    return encrypted


def fill_decrypt_template(t, keys, encrypted):
    """decrypt: the inputs encrypted by the program; outputs a and c exist."""
    shutil.copy(os.path.join(keys["pair"], "privateKey.txt"), t)
    os.chmod(os.path.join(t, "privateKey.txt"), 0o600)
    for name, content in encrypted.items():
        put(t, name + ".enc", content, 0o644)
        if name[0] in OLD_OUTPUT_MODES:
            put(t, name + ".dec", b"an older %s.dec\n" % name.encode() * 50, OLD_OUTPUT_MODES[name[0]])
    put(t, OTHER_FILE, NOTES, 0o644)


def add_fresh_templates(templates):
    """The fresh variant: the same without the old outputs, so that every
    output takes a free name."""
    for op, suffix in (("encrypt", ".enc"), ("decrypt", ".dec")):
        fresh = templates[op + "-fresh"] = templates[op] + "-fresh"
        shutil.copytree(templates[op], fresh, symlinks=True)
        for name, _ in INPUTS:
            if os.path.exists(os.path.join(fresh, name + suffix)):
                os.remove(os.path.join(fresh, name + suffix))


def make_templates(ctx, root):
    """The folders each run starts from, and the sweep's keys: the context with them."""
    keys = make_key_pairs(ctx, root)
    ctx = dataclasses.replace(ctx, private_key=os.path.join(keys["pair"], "privateKey.txt"),
                              standin_key=os.path.join(keys["standin"], "privateKey.txt"))
    rng = random.Random(15)
    inputs = {name: rng.randbytes(size) for name, size in INPUTS}
    templates = {op: os.path.join(root, "template-" + op) for op in OPERATIONS}
    for d in templates.values():
        os.makedirs(d)
    fill_generate_template(templates["generate"], keys)
    fill_encrypt_template(templates["encrypt"], keys, inputs)
    fill_decrypt_template(templates["decrypt"], keys, encrypted_by_the_program(ctx, root, keys, inputs))
    add_fresh_templates(templates)
    return dataclasses.replace(ctx, templates=templates)


def mount_fuse(ctx, root):
    """Mounts the tests' FUSE file system for the fuse variant, with modes
    (so that the checks of modes hold there too) but without links or
    renameat2's flags; the daemon and its mount point, or why there is none."""
    program = os.path.join(ctx.build, "tests", "test_fuse")
    if not os.access(program, os.X_OK):
        return None, None, "tests/test_fuse is not built (libfuse3 is missing)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return None, None, "no /dev/fuse here"
    backing, mountpoint = os.path.join(root, "fuse-backing"), os.path.join(root, "fuse")
    os.makedirs(backing)
    os.makedirs(mountpoint)
    with open(os.path.join(root, "fuse.log"), "wb") as log:
        daemon = subprocess.Popen([program, backing, mountpoint, "--chmod=allow"], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + 10
    while os.stat(mountpoint).st_dev == os.stat(root).st_dev:
        if daemon.poll() is not None or time.monotonic() > deadline:
            unmount_fuse(mountpoint, daemon)
            with open(os.path.join(root, "fuse.log")) as log:
                return None, None, "the FUSE file system cannot be mounted: " + log.read()
        time.sleep(0.01)
    return daemon, mountpoint, None


def unmount_fuse(mountpoint, daemon):
    subprocess.run(["fusermount3", "-u", "-z", mountpoint], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        daemon.wait(timeout=10)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
