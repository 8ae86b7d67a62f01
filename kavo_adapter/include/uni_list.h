/* Intrusive doubly linked list used by every SDK module that keeps lists
 * (thread delete list, log sinks, pool partitions, queues, timers).
 * A list is a sentinel node; structures embed a node and find themselves
 * from it with UNI_LIST_ENTRY. No allocation, constant time. */
#ifndef UNI_LIST_H
#define UNI_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UniListNode {
    struct UniListNode* next;
    struct UniListNode* prev;
} UniListNode;

#define UNI_LIST_ENTRY(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))

static inline void ListInit(UniListNode* list) { list->next = list; list->prev = list; }
static inline int ListIsEmpty(const UniListNode* list) { return list->next == list; }
static inline void ListInsertBetween(UniListNode* node, UniListNode* prev, UniListNode* next)
{
    next->prev = node;
    node->next = next;
    node->prev = prev;
    prev->next = node;
}
static inline void ListAddHead(UniListNode* node, UniListNode* list) { ListInsertBetween(node, list, list->next); }
static inline void ListAddTail(UniListNode* node, UniListNode* list) { ListInsertBetween(node, list->prev, list); }
/* Unlinks the node; the node's own links are left as they were. */
static inline void ListDel(UniListNode* node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

#ifdef __cplusplus
}
#endif
#endif
