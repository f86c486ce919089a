# Bash completion for qor-msgdispatcher, qor-p2p-peer and qor-p2p-demo,
# installed once under each program's name. The flags come from the
# program's own --help, so that they never fall behind it; the values that
# have a fixed set, and the paths, are completed here.

# _qor_flags PROGRAM: every --flag its --help names.
_qor_flags() {
    "$1" --help 2>/dev/null | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

_qor_complete() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    case "$prev" in
        --log-format) mapfile -t COMPREPLY < <(compgen -W "text json" -- "$cur"); return ;;
        --log-level) mapfile -t COMPREPLY < <(compgen -W "error warn info debug" -- "$cur"); return ;;
        --verbose=*) return ;;
        --store) mapfile -t COMPREPLY < <(compgen -W "memory redis:// unix://" -- "$cur"); return ;;
        --files | --config | --state-file | --port-file | --tls-cert | --tls-key | --tls-client-ca | \
        --auth-key-file | --metrics-token-file | --ca-file | --token-file | --admin-token-file | \
        --peer | --expires | --name | --dispatcher | --listen | --port | --path | --threads | \
        --*-ms | --*-bytes | --*-messages | --max-*)
            case "$prev" in
                --files) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
                --config | --state-file | --port-file | --tls-* | --*-file | --ca-file | --peer)
                    mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
            esac
            return ;;
    esac
    local words
    words="$(_qor_flags "${COMP_WORDS[0]}")"
    if [ "${COMP_WORDS[0]##*/}" = qor-msgdispatcher ] && [ "$COMP_CWORD" -eq 1 ]; then
        words="$words token new-key"
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}

complete -F _qor_complete qor-msgdispatcher qor-p2p-peer qor-p2p-demo
