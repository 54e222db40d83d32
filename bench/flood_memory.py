#!/usr/bin/env python3
"""The program's resident memory while modules flood their logs: the real quorvane-dashboard with
<modules> modules of which <floods> print 3,000 log lines of 6 KB and 3,000 lines on standard error
every 5 s (bench/FloodSetup.cpp), the dashboard shown (the 5-second modules run only then), sampled every
10 s for <minutes>. Prints the samples a minute apart, and the slope of a least-squares line through the
samples after the first 5 minutes (the time the logs take to fill to their bound), with the main
thread's and the whole process's processor ticks per 10 s.

    scripts/xvfb-run-desktop python3 bench/flood_memory.py [build folder] [--minutes N] [--modules N]
        [--floods N]

Needs an X display with a tray (the harness gives one) and a build with qv_bench_flood_setup and
quorvane-dashboard. The run gets a fresh home, removed at the end.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def option(name, default):
    if name in sys.argv:
        return type(default)(sys.argv[sys.argv.index(name) + 1])
    return default


build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith('--') else 'build')
minutes = option('--minutes', 30.0)
modules = option('--modules', 50)
floods = option('--floods', 7)
settle_minutes = min(5.0, minutes / 2)
program = os.path.join(build, 'app', 'quorvane-dashboard')
setup = os.path.join(build, 'bench', 'qv_bench_flood_setup')
resources = os.path.join(build, 'resources')
clock_ticks = os.sysconf('SC_CLK_TCK')


def resident_mib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) / 1024
    return 0.0


def ticks(pid, task=None):
    path = f'/proc/{pid}/task/{task}/stat' if task else f'/proc/{pid}/stat'
    with open(path) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def xdotool(*arguments):
    return subprocess.run(['xdotool', *arguments], capture_output=True, text=True).stdout


def tray_icon(pid):
    """The centre of the program's tray icon: its one small visible window."""
    for window in xdotool('search', '--all', '--onlyvisible', '--pid', str(pid), '--name', '').split():
        geometry = xdotool('getwindowgeometry', '--shell', window)
        values = dict(line.split('=', 1) for line in geometry.split() if '=' in line)
        width, height = int(values.get('WIDTH', 0)), int(values.get('HEIGHT', 0))
        if 0 < width <= 64 and 0 < height <= 64:
            return int(values['X']) + width // 2, int(values['Y']) + height // 2
    return None


def dashboard_shown(pid):
    return bool(xdotool('search', '--onlyvisible', '--pid', str(pid), '--name', '^Quorvane Dashboard$').split())


def show_dashboard(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if dashboard_shown(pid):
            return True
        icon = tray_icon(pid)
        if icon:
            xdotool('mousemove', str(icon[0]), str(icon[1]))
            xdotool('click', '1')
            time.sleep(2)
        else:
            time.sleep(0.5)
    return dashboard_shown(pid)


def slope(samples):
    """Least-squares slope of (seconds, MiB) samples, in MiB per minute."""
    n = len(samples)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in samples) / n
    mean_m = sum(m for _, m in samples) / n
    variance = sum((t - mean_t) ** 2 for t, _ in samples)
    covariance = sum((t - mean_t) * (m - mean_m) for t, m in samples)
    return covariance / variance * 60 if variance else 0.0


home = tempfile.mkdtemp(prefix='qv-bench-flood-')
environment = dict(os.environ)
for name in ('data', 'config', 'cache', 'runtime'):
    os.makedirs(os.path.join(home, name), mode=0o700)
environment.update(XDG_DATA_HOME=os.path.join(home, 'data'), XDG_CONFIG_HOME=os.path.join(home, 'config'),
                   XDG_CACHE_HOME=os.path.join(home, 'cache'), XDG_RUNTIME_DIR=os.path.join(home, 'runtime'))
process = None
try:
    subprocess.run([setup, resources, str(modules), str(floods)], env=environment, check=True,
                   stdout=subprocess.DEVNULL)
    process = subprocess.Popen([program], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    if not show_dashboard(process.pid):
        print('the dashboard did not show', file=sys.stderr)
        sys.exit(1)
    print(f'{modules} modules, {floods} flooding, dashboard shown, {minutes:g} minutes '
          f'(taskset: {os.sched_getaffinity(0)})')
    print(f'  {"minute":>6} {"RSS MiB":>9} {"main ticks/10 s":>16} {"all ticks/10 s":>15}')
    started = time.monotonic()
    samples = []
    last_main, last_all, last_time = ticks(process.pid, process.pid), ticks(process.pid), started
    next_print = 0.0
    while True:
        now = time.monotonic() - started
        if now > minutes * 60 or process.poll() is not None:
            break
        rss = resident_mib(process.pid)
        samples.append((now, rss))
        if now >= next_print:
            main, whole, at = ticks(process.pid, process.pid), ticks(process.pid), time.monotonic()
            scale = 10 / max(at - last_time, 1e-6)
            print(f'  {now / 60:6.1f} {rss:9.1f} {(main - last_main) * scale:16.0f} '
                  f'{(whole - last_all) * scale:15.0f}', flush=True)
            last_main, last_all, last_time = main, whole, at
            next_print += 60
        time.sleep(10)
    if process.poll() is not None:
        print(f'the program ended early with status {process.returncode}', file=sys.stderr)
        sys.exit(1)
    later = [(t, m) for t, m in samples if t >= settle_minutes * 60]
    print(f'RSS at {settle_minutes:g} min: {later[0][1]:.1f} MiB, at the end: {samples[-1][1]:.1f} MiB, '
          f'peak {max(m for _, m in samples):.1f} MiB')
    print(f'slope after the first {settle_minutes:g} minutes: {slope(later):+.3f} MiB/min')
finally:
    if process and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    shutil.rmtree(home, ignore_errors=True)
