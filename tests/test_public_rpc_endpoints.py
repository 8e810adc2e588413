"""Endpoints that cannot be steered inward, and replies that cannot exhaust memory.

Every refusal is shown with a loopback listener that counts the connections made to it
and must see none. Nothing here connects anywhere but 127.0.0.1."""

import ipaddress
import json
import os
import socket
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from standin import Adaptor, CountingListener, StandIn, clear_proxies, envelope, solana_keypair_numbers

clear_proxies()

REFUSED = "public rpc proof log adaptor: Solana RPC URL host must not be loopback, private, or link-local"


@pytest.fixture
def listener():
    counting = CountingListener()
    yield counting
    counting.close()


@pytest.mark.parametrize("host, cluster, message", [
    ("１２７.０.０.１", None, REFUSED),
    ("127。0。0。1", None, REFUSED),
    ("ｌｏｃａｌｈｏｓｔ", None, REFUSED),
    ("０ｘ７ｆ.１", None, REFUSED),
    ("127.0.0.1.", None, REFUSED),
    ("localhost.", None, REFUSED),
    ("0x7f.1.", None, REFUSED),
    ("[::ffff:7f00:1]", None, REFUSED),
    ("[64:ff9b::7f00:1]", None, REFUSED),
    ("[2002:7f00:1::]", None, REFUSED),
])
def test_other_spellings_of_internal_hosts_are_refused(listener, host, cluster, message):
    with pytest.raises(ValueError) as info:
        Adaptor(f"https://{host}:{listener.port}/", cluster)
    assert str(info.value) == message
    assert listener.connections() == 0


@pytest.mark.parametrize("url, cluster, message", [
    ("https://１６９.２５４.１６９.２５４/", None, REFUSED),
    ("https://100.64.0.1/", None, REFUSED),
    ("https://198.18.0.1/", None, REFUSED),
    ("https://255.255.255.255/", None, REFUSED),
    ("https://0.1.2.3/", None, REFUSED),
    ("https://api.mainnet-beta.solana.com./", "solana-devnet",
     "public rpc proof log adaptor: Solana RPC URL host does not match cluster: solana-devnet"),
    ("https://API.DEVNET.SOLANA.COM./", "solana-mainnet",
     "public rpc proof log adaptor: Solana RPC URL host does not match cluster: solana-mainnet"),
])
def test_internal_and_mismatched_hosts_without_a_listener(url, cluster, message, tmp_path):
    keypair = tmp_path / "id.json"
    keypair.write_text(json.dumps(solana_keypair_numbers()))
    with pytest.raises(ValueError) as info:
        Adaptor(url, cluster, str(keypair))
    assert str(info.value) == message


@pytest.mark.parametrize("url", ["http://[::1]:8899/", "http://[0:0:0:0:0:0:0:1]:8899/", "http://[0::1]:8899",
                                 "http://[0000:0000::0001]/rpc"])
def test_every_spelling_of_the_ipv6_loopback_is_a_local_devnet_node(url):
    assert Adaptor(url).cluster() == "solana-devnet"


@pytest.mark.parametrize("url, reason", [("http://", "empty host"), ("http://:8899/", "empty host"),
                                         ("http://[::1/", "bad IPv6 address: no closing bracket")])
def test_an_unparsable_url_says_why(url, reason):
    with pytest.raises(ValueError) as info:
        Adaptor(url)
    assert str(info.value) == f"public rpc proof log adaptor: invalid Solana RPC URL: {reason}"


@pytest.mark.parametrize("url", ["file:///tmp/x", "file:/tmp/x", "mailto:someone@example.com", "foo:///rpc"])
def test_a_url_that_parses_without_a_host_is_refused_for_it(url):
    with pytest.raises(ValueError) as info:
        Adaptor(url)
    assert str(info.value) == "public rpc proof log adaptor: Solana RPC URL must include a host"


def test_trailing_dot_of_a_local_node_is_the_same_node():
    standin = StandIn()
    try:
        adaptor = Adaptor(f"http://localhost.:{standin.port}/")
        standin.fund(adaptor.signer_pubkey())
        assert json.loads(adaptor.commit_publish_proof(envelope(), "t", 0))["proof_log_receipt"]["finalized"]
    finally:
        standin.close()


def loopback_names():
    """Names other than localhost that this machine resolves to a loopback address."""
    names = set()
    try:
        lines = Path("/etc/hosts").read_text().splitlines()
    except OSError:
        return []
    for line in lines:
        fields = line.split("#")[0].split()
        if len(fields) < 2:
            continue
        try:
            if not ipaddress.ip_address(fields[0]).is_loopback:
                continue
        except ValueError:
            continue
        names.update(n for n in fields[1:] if n != "localhost" and not n.endswith(".localhost"))
    resolved = []
    for name in sorted(names):
        try:
            addresses = {info[4][0] for info in socket.getaddrinfo(name, None, proto=socket.IPPROTO_TCP)}
        except socket.gaierror:
            continue
        if addresses and all(ipaddress.ip_address(a).is_loopback for a in addresses):
            resolved.append(name)
    return resolved


def test_a_name_that_resolves_to_loopback_is_refused_when_connecting(listener):
    names = loopback_names()
    if not names:
        pytest.skip("no name other than localhost resolves to a loopback address on this machine")
    name = names[0]
    adaptor = Adaptor(f"https://{name}:{listener.port}/")  # a DNS name: judged when it is resolved
    with pytest.raises(ValueError) as info:
        adaptor.commit_publish_proof(envelope(), "t", 0)
    assert str(info.value) == REFUSED
    assert listener.connections() == 0


def test_a_proxy_does_not_open_a_way_inward(listener):
    names = loopback_names()
    if not names:
        pytest.skip("no name other than localhost resolves to a loopback address on this machine")
    proxy = CountingListener()
    os.environ["https_proxy"] = f"http://127.0.0.1:{proxy.port}"
    try:
        adaptor = Adaptor(f"https://{names[0]}:{listener.port}/")
        with pytest.raises(ValueError) as info:
            adaptor.commit_publish_proof(envelope(), "t", 0)
        assert str(info.value) == REFUSED
        # An IP address text is refused before any proxy is asked, too.
        with pytest.raises(ValueError):
            Adaptor(f"https://127.0.0.1:{listener.port}/")
    finally:
        clear_proxies()
        assert proxy.connections() == 0
        proxy.close()
    assert listener.connections() == 0


def test_a_local_node_is_never_reached_through_a_proxy():
    standin = StandIn()
    proxy = CountingListener()
    os.environ["http_proxy"] = os.environ["all_proxy"] = f"http://127.0.0.1:{proxy.port}"
    try:
        adaptor = Adaptor(standin.url)
        standin.fund(adaptor.signer_pubkey())
        adaptor.commit_publish_proof(envelope(), "t", 0)
        assert proxy.connections() == 0
    finally:
        clear_proxies()
        proxy.close()
        standin.close()


def test_a_huge_reply_is_refused_with_bounded_memory():
    standin = StandIn(huge_reply=100 << 20)
    script = textwrap.dedent(f"""
        import resource
        from kestrum import _core
        adaptor = _core.PublicRpcSolanaProofLogAdaptor({standin.url!r}, timeout=30)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            adaptor.commit_publish_proof({envelope()!r}, "t", 0)
        except RuntimeError as error:
            print(error)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """)
    try:
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env,
                             check=True).stdout.splitlines()
    finally:
        standin.close()
    assert out[0] == (f"public rpc proof log adaptor: failed rpc request: response larger than 4194304 bytes "
                      f"({standin.url})")
    assert int(out[1]) < 32, f"peak memory grew by {out[1]} MiB"
