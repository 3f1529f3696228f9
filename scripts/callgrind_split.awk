# Splits a callgrind profile of the benchmark (collection limited to the measured
# function, so only the calling thread's work inside the library call counts) into
# libusb's share and the library's own. libusb's share is the inclusive cost of
# every call from libTolvexSKF into libusb-1.0.so.0 (libusb and all it runs in that
# thread: libc, libudev, the syscalls' emulation); the library's own is the rest.
# Usage: awk -v loops=N -f callgrind_split.awk callgrind.out
function resolve(spec, table,    close_at, id, rest) {
    if (substr(spec, 1, 1) != "(") return spec
    close_at = index(spec, ")")
    id = substr(spec, 2, close_at - 2)
    rest = substr(spec, close_at + 2)
    if (rest != "") table[id] = rest
    return table[id]
}
function short(path,    n, parts) {
    n = split(path, parts, "/")
    return parts[n]
}
/^ob=/  { ob = resolve(substr($0, 4), objects); next }
/^cob=/ { cob = resolve(substr($0, 5), objects); next }
/^calls=/ { in_call = 1; next }
/^[0-9+*-]/ {
    cost = $2 + 0
    if (in_call) {
        target = cob == "" ? ob : cob
        if (ob ~ /libTolvexSKF\.so/ && target ~ /libusb-1\.0\.so/) libusb += cost
        in_call = 0
        cob = ""
        next
    }
    self[short(ob)] += cost
    total += cost
    next
}
END {
    if (total == 0 || loops == 0) { print "callgrind_split: no cost collected"; exit 1 }
    printf "  instructions per exchange: %.0f in all; in libusb calls %.0f (%.0f%%); the library's own %.0f (%.0f%%)\n",
        total / loops, libusb / loops, 100 * libusb / total, (total - libusb) / loops, 100 * (total - libusb) / total
    line = "  self instructions per exchange by object:"
    # The five largest objects, largest first.
    for (shown = 0; shown < 5; ++shown) {
        best = ""
        for (o in self) if (!(o in done) && (best == "" || self[o] > self[best])) best = o
        if (best == "") break
        done[best] = 1
        line = line sprintf(" %s %.0f;", best, self[best] / loops)
    }
    print line
}
