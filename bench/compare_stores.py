"""The stores next to the Python clients a user would otherwise pick, against
the same servers on loopback, in one run:

- object store put/get throughput (MB/s) next to boto3, on one moto_server;
- PostgresStore.get round trips per second next to psycopg, on one table of a
  throwaway PostgreSQL server.

Usage: python3 compare_stores.py STORE_BENCH [--size BYTES] [--count N] [--rounds N]
(bench/stores.sh builds STORE_BENCH and runs this script).
"""

import argparse
import glob
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit("server exited early")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    sys.exit("server did not start")


class Postgres:
    """A private cluster in a temporary folder, reachable through its socket."""

    def __init__(self):
        bins = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                      key=lambda p: int(p.split("/")[4]))
        if not bins:
            sys.exit("no PostgreSQL server under /usr/lib/postgresql")
        self.bin = os.path.dirname(bins[-1])
        self.dir = tempfile.mkdtemp(prefix="kolvane-bench-pg-")
        self.prefix = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.prefix = ["runuser", "-u", "postgres", "--"]
        self.run(f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-U", "kolvane",
                 "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync")
        self.run(f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-l", f"{self.dir}/log",
                 "-w", "-o", f"-c listen_addresses='' -k {self.dir} -p 5432 -c fsync=off", "start")

    def run(self, *args):
        subprocess.run(self.prefix + list(args), cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def url(self):
        return f"postgresql://kolvane@{urllib.parse.quote(self.dir, safe='')}:5432/postgres"

    def stop(self):
        self.run(f"{self.bin}/pg_ctl", "-D", f"{self.dir}/data", "-m", "immediate", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


def figures(output):
    return {k: float(v) for k, v in (line.split() for line in output.strip().splitlines())}


def row(what, ours, peer, peer_name, unit):
    print(f"{what:<22} kolvane {ours:>10.1f} {unit:<7} {peer_name} {peer:>10.1f} {unit:<7} "
          f"ratio {ours / peer:5.2f}")


def object_store(bench, size, count):
    import boto3
    from botocore.config import Config

    port = free_port()
    moto = shutil.which("moto_server")
    if moto is None:
        sys.exit("moto_server is not on PATH (pip install -r scripts/requirements.txt)")
    proc = subprocess.Popen([moto, "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        endpoint = f"127.0.0.1:{port}"
        ours = figures(subprocess.run([bench, "object", endpoint, "bench", "bench-secret", "kolvane",
                                       str(size), str(count)], check=True, capture_output=True,
                                      text=True).stdout)
        s3 = boto3.client("s3", endpoint_url=f"http://{endpoint}", region_name="us-east-1",
                          aws_access_key_id="bench", aws_secret_access_key="bench-secret",
                          config=Config(s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="boto3")
        body = bytes((i * 131 + i // 7) & 0xFF for i in range(size))
        start = time.perf_counter()
        for i in range(count):
            s3.put_object(Bucket="boto3", Key=f"bench/{i}", Body=body)
        put = time.perf_counter() - start
        start = time.perf_counter()
        for i in range(count):
            assert len(s3.get_object(Bucket="boto3", Key=f"bench/{i}")["Body"].read()) == size
        get = time.perf_counter() - start
        megabytes = size * count / 1e6
        print(f"object store, {count} objects of {size} bytes, moto_server on loopback; one client thread each")
        row("put", ours["put_mb_s"], megabytes / put, "boto3", "MB/s")
        row("get", ours["get_mb_s"], megabytes / get, "boto3", "MB/s")
    finally:
        proc.terminate()
        proc.wait()


def postgres(bench, rounds):
    import psycopg

    server = Postgres()
    try:
        with psycopg.connect(f"host={server.dir} port=5432 user=kolvane dbname=postgres",
                             autocommit=True) as conn:
            conn.execute("CREATE TABLE python_objects (name text, object bytea)")
            conn.execute("INSERT INTO python_objects VALUES ('Model', %s)", (bytes(range(256)) * 4,))
            ours = figures(subprocess.run([bench, "postgres", server.url(), "Model", str(rounds)],
                                          check=True, capture_output=True, text=True).stdout)
            query = 'SELECT object FROM "python_objects" WHERE  name=%s '
            start = time.perf_counter()
            for _ in range(rounds):
                assert len(conn.execute(query, ("Model",)).fetchone()[0]) == 1024
            peer = rounds / (time.perf_counter() - start)
        print(f"PostgreSQL get of a 1 KiB bytea, {rounds} round trips over the unix socket; one client thread each")
        row("get", ours["get_per_s"], peer, "psycopg", "calls/s")
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("store_bench")
    parser.add_argument("--size", type=int, default=4 * 1024 * 1024)
    parser.add_argument("--count", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=5000)
    args = parser.parse_args()
    object_store(os.path.abspath(args.store_bench), args.size, args.count)
    postgres(os.path.abspath(args.store_bench), args.rounds)


if __name__ == "__main__":
    main()
