# shellcheck shell=sh
# The TV's power over HDMI-CEC, sourced by the cec script: follows the
# server's /api/display and, when screen_on changes, puts the TV into standby
# or wakes it and makes this machine its active source. Plain POSIX sh.

cec_url=http://127.0.0.1:3000/api/display
# A CEC command that hangs (an adapter stuck on a bus that does not answer)
# is given up after this many seconds.
cec_timeout=5
# The server looks again at least once a minute (a changed zone, a clock
# step); so does this, and otherwise wakes at the next change.
cec_look_max=60

log() {
	printf '%s %s orrery_kiosk_display_cec: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%6NZ)" "$1" "$2"
}

# Reads DISPLAY_CEC into cec_on (yes or no) and DISPLAY_CEC_DEVICE into
# cec_device; a wrong DISPLAY_CEC is logged and taken as off, so a typing
# error never sends a TV to standby.
# shellcheck disable=SC2034 # cec_on is read by the caller
cec_settings() {
	case "${DISPLAY_CEC:-off}" in
	on) cec_on=yes ;;
	off) cec_on=no ;;
	*)
		log WARN "DISPLAY_CEC=$DISPLAY_CEC is neither on nor off: the TV is left alone"
		cec_on=no
		;;
	esac
	cec_device="${DISPLAY_CEC_DEVICE:-/dev/cec0}"
}

# Failures are logged once per kind (server, device, program, address,
# command) until that kind goes right again: the loop runs for months, and a
# TV without CEC would otherwise fill the journal twice a day.
cec_told=' '
tell_once() {
	case "$cec_told" in *" $1 "*) return 0 ;; esac
	cec_told="$cec_told$1 "
	log "$2" "$3"
}
# forget KIND [MESSAGE]: the kind went right; MESSAGE is logged when it had
# been told.
forget() {
	case "$cec_told" in *" $1 "*) ;; *) return 0 ;; esac
	cec_told="$(printf '%s' "$cec_told" | sed "s/ $1 / /")"
	[ -z "${2:-}" ] || log INFO "$2"
}

# cec_send ARG...: one cec-ctl command on the device, given up after
# cec_timeout seconds; its output is left in cec_output. Fails when it
# fails, after telling why (once per kind).
cec_send() {
	cec_output=$(timeout -k 2 "$cec_timeout" cec-ctl -d "$cec_device" "$@" 2>&1)
	status=$?
	case "$status" in
	0) return 0 ;;
	124 | 137) tell_once command WARN "cec-ctl $* gave no answer within $cec_timeout s: given up" ;;
	*) tell_once command WARN "cec-ctl $* failed with status $status ($(printf '%s' "$cec_output" | tail -n 1 | head -c 160)): the TV may ignore CEC" ;;
	esac
	return 1
}

# cec_ready: the device and cec-ctl are there, and the adapter has a logical
# address as a playback device (an adapter nothing has configured has none and
# sends nothing). Sets cec_phys to the physical address cec-ctl reports.
cec_ready() {
	if ! command -v cec-ctl >/dev/null 2>&1; then
		tell_once program WARN "cec-ctl is not installed (apt install v4l-utils): the TV is left alone"
		return 1
	fi
	forget program
	if [ ! -e "$cec_device" ]; then
		tell_once device WARN "no HDMI-CEC device $cec_device: the TV is left alone"
		return 1
	fi
	forget device "the HDMI-CEC device $cec_device is there again"
	cec_send --playback || return 1
	cec_phys=$(printf '%s\n' "$cec_output" |
		sed -n 's/^[[:space:]]*Physical Address[[:space:]]*:[[:space:]]*\([0-9a-fA-F]\.[0-9a-fA-F]\.[0-9a-fA-F]\.[0-9a-fA-F]\).*/\1/p' |
		head -n 1)
}

# cec_apply yes|no: wakes the TV and makes this machine its source, or puts
# it into standby. Fails when the adapter is not ready (no device or program
# yet, or it takes no address), so that the next look tries again; a command
# the TV does not take counts as applied.
cec_apply() {
	cec_ready || return 1
	if [ "$1" = no ]; then
		cec_send --to 0 --standby || return 0
		forget command
		log INFO "the screen hours ended: the TV was sent to standby"
		return 0
	fi
	woke=yes
	cec_send --to 0 --image-view-on || woke=no
	# f.f.f.f: the HDMI output sees no TV, there is no address to announce.
	case "$cec_phys" in
	'' | [fF].[fF].[fF].[fF])
		tell_once address WARN "cec-ctl reports no physical address on $cec_device (is the TV connected?): this machine is not made the active source"
		;;
	*)
		forget address
		cec_send --to 0 --active-source "phys-addr=$cec_phys" || woke=no
		;;
	esac
	[ "$woke" = yes ] || return 0
	forget command
	log INFO "the screen hours began: the TV was woken, this machine ($cec_phys) is its source"
}

# cec_look: one question to the server; applies a change of screen_on (and
# the state found at the first answer). Sets cec_wait to the seconds until
# the next look.
cec_applied=''
cec_look() {
	cec_wait=$cec_look_max
	if ! body=$(curl -fsS --max-time 5 "$cec_url" 2>&1); then
		tell_once server WARN "the server does not answer $cec_url ($(printf '%s' "${body:-no answer}" | head -c 160 | tr '\n' ' ')): the TV is left as it is until it does"
		return 0
	fi
	case "$body" in
	*'"screen_on":true'*) on=yes ;;
	*'"screen_on":false'*) on=no ;;
	*)
		tell_once server WARN "unexpected answer from $cec_url: $(printf '%s' "$body" | head -c 160)"
		return 0
		;;
	esac
	forget server "the server answers $cec_url again"
	# Applied, or refused and told: a TV that ignores CEC is not asked again
	# until the next change. An adapter not ready yet (its device still
	# appearing at boot, its rights not yet given) is tried at the next look.
	if [ "$on" != "$cec_applied" ] && cec_apply "$on"; then
		cec_applied=$on
	fi
	# Wake at the next change, to the millisecond (sleep takes fractions);
	# at least 0.1 s later, so that a look just before it does not spin.
	case "$body" in
	*'"next_change":"'*)
		next="${body#*\"next_change\":\"}"
		next="${next%%\"*}"
		if at=$(date -u -d "$next" +%s 2>/dev/null); then
			ms=$((at * 1000 - $(date +%s%3N)))
			[ "$ms" -ge 100 ] || ms=100
			[ "$ms" -ge $((cec_look_max * 1000)) ] || cec_wait=$((ms / 1000)).$(printf '%03d' $((ms % 1000)))
		fi
		;;
	esac
}

cec_follow() {
	while :; do
		cec_look
		sleep "$cec_wait"
	done
}
