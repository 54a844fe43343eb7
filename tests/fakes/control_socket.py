"""The JSON-lines control socket of the test services (fake_relay.py, and through fake_https.py
fake_push.py and fake_hosted_relay.py): each line a command, each answer a line.

    control = listen()                       # on 127.0.0.1, a port of its own
    serve_in_background(control, command)    # command(obj) -> answer object, per connection a thread
"""

import json
import socket
import threading


def listen():
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(16)
    return control


def session(command, sock):
    stream = sock.makefile("rwb")
    try:
        for line in stream:
            try:
                answer = command(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                answer = {"ok": False, "error": str(e)}
            stream.write((json.dumps(answer) + "\n").encode())
            stream.flush()
    except OSError:
        pass
    finally:
        sock.close()


def serve_in_background(control, command):
    def accept_loop():
        while True:
            sock, _ = control.accept()
            threading.Thread(target=session, args=(command, sock), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
