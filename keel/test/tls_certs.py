"""Certificates for keel's TLS tests, made with the openssl command: an
authority, node certificates for given hosts, and their place in a node's
data folder."""

import os
import shutil
import subprocess

import pytest


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """A certificate authority in `where`; it issues node certificates."""

    def __init__(self, where, name):
        self.dir = where
        self.name = name
        os.makedirs(where, exist_ok=True)
        self.cert = os.path.join(where, f"{name}.pem")
        self.key = os.path.join(where, f"{name}.key")
        openssl(
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            self.key,
            "-out",
            self.cert,
            "-subj",
            f"/CN={name}",
            "-days",
            "30",
            cwd=where,
        )

    def issue(self, name, hosts, expired=False):
        """(certificate, key) for `hosts` (addresses or DNS names), valid for
        30 days or, `expired`, only in January 2020."""
        cert = os.path.join(self.dir, f"{name}.pem")
        key = os.path.join(self.dir, f"{name}.key")
        csr = os.path.join(self.dir, f"{name}.csr")
        ext = os.path.join(self.dir, f"{name}.ext")
        names = ",".join(("IP:" if h[0].isdigit() else "DNS:") + h for h in hosts)
        with open(ext, "w") as f:
            f.write(f"subjectAltName={names}\n")
        openssl(
            "req",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            key,
            "-out",
            csr,
            "-subj",
            f"/CN={name}",
            cwd=self.dir,
        )
        openssl(
            "x509",
            "-req",
            "-in",
            csr,
            "-CA",
            self.cert,
            "-CAkey",
            self.key,
            "-CAcreateserial",
            "-out",
            cert,
            "-extfile",
            ext,
            *(
                ["-not_before", "20200101000000Z", "-not_after", "20200131000000Z"]
                if expired
                else ["-days", "30"]
            ),
            cwd=self.dir,
        )
        return cert, key


def install(datadir, pair):
    """Puts a certificate and key where the worker looks for them."""
    keel_dir = os.path.join(datadir, "pg_keel")
    os.makedirs(keel_dir, exist_ok=True)
    cert, key = pair
    shutil.copy(cert, os.path.join(keel_dir, "keel_pub_cert.pem"))
    dest = os.path.join(keel_dir, "keel_priv_key.pem")
    shutil.copy(key, dest)
    os.chmod(dest, 0o600)


def tls_settings(ca):
    return {
        "keel.use_ssl": "on",
        "ssl_ca_file": ca.cert,
        "keel.KcpTransportWarn_log_level": "log",
        "keel.KcpTransportLog_log_level": "log",
        "keel.KcpTransportDetails_log_level": "log",
    }


@pytest.fixture
def pki(tmp_path):
    return {
        "ca": Authority(str(tmp_path / "ca"), "keel-ca"),
        "other": Authority(str(tmp_path / "other"), "other-ca"),
    }
