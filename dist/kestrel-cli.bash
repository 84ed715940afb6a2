# bash completion for kestrel-cli

_kestrel_cli() {
    local cur prev words cword
    _init_completion || return

    local commands="find identify firmware hardware state picture history inventory"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            find | identify | firmware | hardware | state | picture | history | inventory)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $prev in
        --report)
            _filedir
            return
            ;;
        --dir)
            _filedir -d
            return
            ;;
        -o)
            _filedir
            return
            ;;
        --timeout | --parallel | --time-scale | --search-deadline | --mac | --since | --model | --below | --database)
            return
            ;;
    esac

    local options
    case $command in
        "")
            COMPREPLY=($(compgen -W "$commands --help" -- "$cur"))
            return
            ;;
        find) options="--json --csv --temporary-addresses --timeout --search-deadline --database --help" ;;
        identify) options="--json --csv --parallel --timeout --database --help" ;;
        firmware | hardware)
            options="--parallel --report --temporary-addresses --timeout --time-scale --search-deadline
                --database --help"
            ;;
        state)
            if [[ ${words[cword - 1]} == state ]]; then
                COMPREPLY=($(compgen -W "save load" -- "$cur"))
                return
            fi
            options="--dir --parallel --report --temporary-addresses --timeout --search-deadline --database
                --help"
            ;;
        picture)
            options="--dir -o --full --parallel --report --temporary-addresses --timeout --search-deadline
                --database --help"
            ;;
        history) options="--mac --since --json --csv --database --help" ;;
        inventory) options="--model --below --json --csv --database --help" ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ $command == firmware || $command == hardware || $command == state ]]; then
        _filedir
        COMPREPLY+=($(compgen -W "all" -- "$cur"))
    elif [[ $command == picture ]]; then
        COMPREPLY=($(compgen -W "all" -- "$cur"))
    fi
} && complete -F _kestrel_cli kestrel-cli
