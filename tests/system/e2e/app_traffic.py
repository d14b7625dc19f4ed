"""The traffic of applications_test.py, each side in a process of its own.

  app_traffic.py serve ADDRESS PORT LOG
      a TCP server and a UDP sink on the port, in the peer namespace. Each TCP connection
      starts with a line: "D n" (send n octets, then wait for the client's end), "P n ms"
      (send n octets spread over ms milliseconds, then wait), "U" (take octets until the end,
      then write "upload <count>" to LOG).
  app_traffic.py down ADDRESS PORT n ms            one download over ms milliseconds
  app_traffic.py paced ADDRESS PORT count n ms     count connections at once, each paced
  app_traffic.py short ADDRESS PORT count n        count downloads one after the other
  app_traffic.py up ADDRESS PORT rate              an upload at rate octets/s until killed
  app_traffic.py udp ADDRESS PORT count size       count datagrams

A client prints {"sent": octets, "received": octets} of payload when it is done: its lines
included, since they are payload too."""

import json
import socket
import socketserver
import sys
import threading
import time

CHUNK = 65536


def receive_all(connection):
    count = 0
    while True:
        try:
            data = connection.recv(CHUNK)
        except ConnectionResetError:
            return count
        if not data:
            return count
        count += len(data)


def send_count(connection, count, seconds=0.0):
    block = b"x" * CHUNK
    start = time.monotonic()
    # Paced in steps of a tenth of the span, so that a paced connection lives that long.
    steps = max(1, int(seconds * 10)) if seconds else 1
    for step in range(steps):
        part = count // steps + (count % steps if step == steps - 1 else 0)
        while part > 0:
            part -= connection.send(block[:min(part, CHUNK)])
        if seconds:
            time.sleep(max(0.0, start + seconds * (step + 1) / steps - time.monotonic()))


def serve(address, port, log):
    lock = threading.Lock()

    class Handler(socketserver.StreamRequestHandler):
        rbufsize = 0  # the line alone is read: what follows is the upload's

        def handle(self):
            words = self.rfile.readline().split()
            if not words:
                return
            if words[0] == b"U":
                count = receive_all(self.connection)
                with lock, open(log, "a") as file:
                    file.write(f"upload {count}\n")
                return
            seconds = int(words[2]) / 1000 if words[0] == b"P" else 0.0
            send_count(self.connection, int(words[1]), seconds)
            self.connection.shutdown(socket.SHUT_WR)
            receive_all(self.connection)

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True
        request_queue_size = 512

    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((address, port))
    threading.Thread(target=lambda: [sink.recv(CHUNK) for _ in iter(int, 1)],
                     daemon=True).start()
    with Server((address, port), Handler) as server:
        print("listening", flush=True)
        server.serve_forever()


def fetch(address, port, line, totals):
    with socket.create_connection((address, port)) as connection:
        connection.sendall(line)
        received = 0
        while True:
            data = connection.recv(CHUNK)
            if not data:
                break
            received += len(data)
    with totals["lock"]:
        totals["sent"] += len(line)
        totals["received"] += received


def client(mode, address, port, arguments):
    totals = {"sent": 0, "received": 0, "lock": threading.Lock()}
    if mode == "down":
        fetch(address, port, f"P {arguments[0]} {arguments[1]}\n".encode(), totals)
    elif mode == "short":
        for _ in range(int(arguments[0])):
            fetch(address, port, f"D {arguments[1]}\n".encode(), totals)
    elif mode == "paced":
        count, line = int(arguments[0]), f"P {arguments[1]} {arguments[2]}\n".encode()
        threads = [threading.Thread(target=fetch, args=(address, port, line, totals))
                   for _ in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    elif mode == "up":
        rate = int(arguments[0])
        with socket.create_connection((address, port)) as connection:
            connection.sendall(b"U\n")
            print("started", flush=True)
            send_count(connection, rate * 3600, 3600)
    elif mode == "udp":
        count, size = int(arguments[0]), int(arguments[1])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for _ in range(count):
                totals["sent"] += sender.sendto(b"u" * size, (address, port))
                time.sleep(0.001)
    print(json.dumps({"sent": totals["sent"], "received": totals["received"]}), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        client(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:])
