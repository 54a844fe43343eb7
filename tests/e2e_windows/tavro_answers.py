"""What the fake tavro and its event stream answer in the Windows end-to-end tests, and the
push registration that makes the watcher follow the stream."""

CONFIRM = {"id": "vesk-events", "result": {"type": "subscription_started"}}
PUSH_REGISTRATION = {"url": "https://127.0.0.1:9", "id": "reg_0123456789abcdef",
                     "secret": "secret_secret_secret_secret_secret_0123",
                     "key": "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio", "host": ""}


def snapshot(label, panes=("p1",)):
    """The fake tavro's answer to `api snapshot`: one workspace, one tab named `label`."""
    snap = {"workspaces": [{"workspace_id": "w1"}],
            "panes": [{"pane_id": p, "tab_id": "t1"} for p in panes], "layouts": [],
            "tabs": [{"tab_id": "t1", "workspace_id": "w1", "label": label}]}
    return {"json": {"result": {"snapshot": snap}}}


def subscribe_line(panes):
    """The request the gateway writes, byte for byte."""
    entries = ", ".join('{"type": "pane.agent_status_changed", "pane_id": "%s"}' % p for p in panes)
    if entries:
        entries += ", "
    return ('{"id": "vesk-events", "method": "events.subscribe", "params": {"subscriptions": [%s'
            '{"type": "pane.created"}, {"type": "pane.closed"}, {"type": "pane.exited"}, '
            '{"type": "pane.agent_detected"}]}}\n' % entries)


def event(name, pane="p1"):
    """A step of the stream server: one event line."""
    return {"event": {"event": name, "pane_id": pane}}
