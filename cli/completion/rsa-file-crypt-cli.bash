# Bash completion for rsa-file-crypt-cli: commands, each command's options,
# key and data files, and directories for -C.

_rsa_file_crypt_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    # "--key=FILE" comes as "--key" "=" "FILE" (COMP_WORDBREAKS holds "=").
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi

    local command= i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -k | --key | -o | --output | -j | --jobs | -C | --directory)
                [[ ${COMP_WORDS[i+1]} == = ]] && ((i++))
                ((i++))
                ;;
            --) ;;
            -*) ;;
            *)
                command=$word
                break
                ;;
        esac
    done

    case $prev in
        -k | --key | -o | --output)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        -C | --directory)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        -j | --jobs)
            COMPREPLY=($(compgen -W "1 2 4 8 16" -- "$cur"))
            return
            ;;
    esac

    local work="-f --force -q --quiet -C --directory -h --help -V --version"
    local files="-k --key -o --output -j --jobs --json $work"
    case $command in
        '')
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$files" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "generate-keys encrypt decrypt help" -- "$cur"))
            fi
            ;;
        generate-keys)
            COMPREPLY=($(compgen -W "$work" -- "$cur"))
            ;;
        encrypt | decrypt)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$files" -- "$cur"))
            else
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        help)
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "-h --help -V --version" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "generate-keys encrypt decrypt help" -- "$cur"))
            fi
            ;;
    esac
}

complete -F _rsa_file_crypt_cli rsa-file-crypt-cli
